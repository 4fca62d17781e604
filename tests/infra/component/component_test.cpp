/*
 * Exercises the component base: ownership, links between components, names, error messages and the
 * class registry. A traced subclass writes its name to a shared log when destroyed and notes each
 * notification, which makes the order of teardown visible. Owners delete their children, while a
 * link merely tells the other side that a component is going. The log has to be declared before
 * the components on the stack, since their destructors still write to it.
 */
#include "infra/component/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/component/state_component.h"

namespace tessera {
namespace {

// Records the order of destruction.
class TracedComponent : public TnxComponent {
 public:
  TracedComponent(TnxComponentBase* owner, const std::string& name, std::vector<std::string>* log)
      : TnxComponent(owner), log_(log) {
    SetName(name);
  }
  ~TracedComponent() override {
    // The base destructor would run only after this part of the object is gone. Calling it here
    // also puts the children's names into the log ahead of this one.
    DestroyComponents();  // children first, while this one is still whole
    log_->push_back(Name());
  }

  std::vector<std::string> notices;

 protected:
  void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) override {
    // The base class handles the notification first, and the notice is added afterwards as name
    // and numeric code, such as "b:1".
    TnxComponent::LinkedNotification(sender, code, data);
    notices.push_back(sender->Name() + ":" + std::to_string(static_cast<int>(code)));
  }

 private:
  std::vector<std::string>* log_;
};

TEST(ComponentException, NamesTheComponentInBothFormats) {
  std::vector<std::string> log;
  TracedComponent named(nullptr, "Engine", &log);
  TnxComponent unnamed(nullptr);
  struct Case {
    const char* name;
    EnxComponentException error;
    const char* message;
  };
  // The cases cover the parts of a message: the component's name or a substitute for it, a text
  // that is given or looked up from the code, and the code in hexadecimal and decimal ($2202 is
  // 8706).
  const Case cases[] = {
      {"named, code", EnxComponentException(&named, nxe_EOF),
       "Tessera: Engine: At end of table. [$2202/8706]"},
      {"named, code and text", EnxComponentException(&named, 15360, "bad file"),
       "Tessera: Engine: bad file [$3c00/15360]"},
      {"unnamed, text", EnxComponentException(&unnamed, "no way"),
       "Tessera: <unnamed TnxComponent instance>: no way [no error code]"},
      {"nil, text", EnxComponentException(nullptr, "gone"),
       "Tessera: <nil pointer>: gone [no error code]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Message(), c.message);
  }
  // Whether a code was given is recorded separately, so the message can say "no error code"
  // without reserving a number for it.
  EXPECT_FALSE(EnxComponentException(nullptr, "x").ErrorCodeSet());
  EXPECT_TRUE(EnxComponentException(nullptr, 1, "x").ErrorCodeSet());
}

TEST(Component, RaisingOperations) {
  std::vector<std::string> log;
  TracedComponent component(nullptr, "Session", &log);
  // Zero means success, so results can be passed through nxcCheck without testing them first.
  EXPECT_NO_THROW(component.nxcCheck(0));
  try {
    component.nxcCheck(nxe_Deadlock);
    FAIL();
  } catch (const EnxComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_Deadlock);
    EXPECT_EQ(e.ComponentName(), "Session");
  }
  try {
    component.nxcRaise(nxe_NoSuchTable, "Table \"%s\" not found", "dati");
    FAIL();
  } catch (const EnxComponentException& e) {
    EXPECT_EQ(e.Message(), "Tessera: Session: Table \"dati\" not found [$2728/10024]");
  }
  EXPECT_THROW(component.nxcRaiseResource("text"), EnxComponentException);
}

TEST(Component, DisplayNameVersionAndClassName) {
  std::vector<std::string> log;
  TracedComponent component(nullptr, "", &log);
  EXPECT_EQ(component.ClassName(), "TracedComponent");
  EXPECT_EQ(component.DisplayName(), "TracedComponent");
  component.SetName("Engine1");
  EXPECT_EQ(component.DisplayName(), "Engine1");
  component.SetDisplayName("Main engine");
  EXPECT_EQ(component.DisplayName(), "Main engine");
  // A display name equal to the current name is not stored, so it follows the rename to Engine2.
  // Had it been stored, the component would still show Engine1.
  component.SetDisplayName("Engine1");  // same as the name: not stored
  component.SetName("Engine2");
  EXPECT_EQ(component.DisplayName(), "Engine2");
  component.SetDisplayName("TracedComponent");
  component.SetName("");
  EXPECT_EQ(component.DisplayName(), "TracedComponent");
  EXPECT_EQ(component.Version(), "1.0301 Ostrevia Linux build");
}

TEST(Component, OwnerDestroysChildrenFirstAndLinksHearOfIt) {
  std::vector<std::string> log;
  auto* root = new TracedComponent(nullptr, "root", &log);
  auto* a = new TracedComponent(root, "a", &log);
  new TracedComponent(a, "a1", &log);
  auto* b = new TracedComponent(root, "b", &log);
  // Has no owner and lives on the stack, so it outlasts the tree and can show what a linked
  // component is told when b goes.
  TracedComponent outsider(nullptr, "outsider", &log);
  outsider.LinkComponent(b);
  outsider.LinkComponent(b);  // twice: one link
  // Linking works in both directions: each side lists the other once, even though the link was
  // requested twice.
  EXPECT_EQ(outsider.LinkedComponents().size(), 1u);
  EXPECT_EQ(b->LinkedComponents().size(), 1u);
  EXPECT_EQ(root->Components().size(), 2u);
  delete root;
  // Children go in reverse order of creation, each after its own children: b was made last and
  // goes first, then a1 before its owner a, and root at the end.
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a1", "a", "root"}));
  // One notice although the link was made twice, and the list is empty afterwards, so the outsider
  // keeps no pointer to the deleted b.
  EXPECT_EQ(outsider.notices, (std::vector<std::string>{"b:1"}));
  EXPECT_TRUE(outsider.LinkedComponents().empty());
}

TEST(Component, ChildDestroyedAloneLeavesItsOwner) {
  std::vector<std::string> log;
  TracedComponent owner(nullptr, "owner", &log);
  auto* child = new TracedComponent(&owner, "child", &log);
  // The child has to take itself off its owner's list. Otherwise the owner, destroyed at the end
  // of the test, would delete it a second time.
  delete child;
  EXPECT_TRUE(owner.Components().empty());
}

class RegisteredThing : public TnxRegisterableComponent {
 public:
  using TnxRegisterableComponent::TnxRegisterableComponent;
};

TEST(ClassRegistry, FindsByNameAndRefusesDuplicates) {
  TnxClassRegistration<RegisteredThing> registration("TnxTestThing");
  try {
    // The name alone decides: it is refused as taken even though no factory is passed.
    TnxRegisterableComponent::RegisterClass("TnxTestThing", nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The class \"TnxTestThing\" is already registered");
  }
  TnxComponentFactory factory = TnxRegisterableComponent::FindClass("TnxTestThing");
  ASSERT_TRUE(factory);
  std::unique_ptr<TnxComponent> made(factory(nullptr));
  // The object reports its C++ class, not the name under which it was registered. The caller owns
  // what the factory returns when no owner is passed, hence the unique_ptr.
  EXPECT_EQ(made->ClassName(), "RegisteredThing");
  EXPECT_FALSE(TnxRegisterableComponent::FindClass("TnxNoSuchThing"));
  const std::vector<std::string> names = TnxRegisterableComponent::RegisteredClasses();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(ClassRegistry, EventLogIsRegistered) {
  // Nothing in this test registers the class, so its registration has to come with the program
  // itself.
  EXPECT_TRUE(TnxRegisterableComponent::FindClass("TnxEventLog"));
}

}  // namespace
}  // namespace tessera
