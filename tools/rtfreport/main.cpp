// rtfreport: fills an RTF template with report variables and JSON data sets.
//
//   rtfreport TEMPLATE OUT [--data NAME=FILE.json]... [--var NAME=VALUE]... [--options eoA,eoB]
//             [--true TEXT] [--false TEXT] [--lang N] [--charset N] [--locale NAME] [--open]
//
// Exit status: 0 written, 1 the run failed (the generator's message on standard error), 2 the
// command line is wrong. Texts on the command line and in the JSON files are UTF-8.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/locale/format_settings.h"
#include "platform/text/cp1252.h"
#include "report/run/rtf_report.h"
#include "tools/rtfreport/json_dataset.h"

namespace {

constexpr const char* kUsage =
    "usage: rtfreport TEMPLATE OUT [--data NAME=FILE.json]... [--var NAME=VALUE]...\n"
    "                 [--options eoA,eoB] [--true TEXT] [--false TEXT] [--lang N]\n"
    "                 [--charset N] [--locale NAME] [--open]\n";

// A wrong command line.
struct UsageError {
  std::string message;
};

bool ParseOption(const std::string& name, rg::TRgRTFOption* out) {
  static const std::pair<const char*, rg::TRgRTFOption> kNames[] = {
      {"eoGraphicsWmfCompatible", rg::TRgRTFOption::eoGraphicsWmfCompatible},
      {"eoGraphicsBinary", rg::TRgRTFOption::eoGraphicsBinary},
      {"eoClearMissedFields", rg::TRgRTFOption::eoClearMissedFields},
      {"eoDotAsColon", rg::TRgRTFOption::eoDotAsColon},
      {"eoNumericFormatClearZero", rg::TRgRTFOption::eoNumericFormatClearZero},
  };
  for (const auto& [text, option] : kNames) {
    if (name == text) {
      *out = option;
      return true;
    }
  }
  return false;
}

long ParseNumber(const std::string& text, const char* what, long max) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > max) {
    throw UsageError{std::string(what) + " must be a number from 0 to " + std::to_string(max)};
  }
  return v;
}

std::string Cp1252Argument(const std::string& text, const char* what) {
  std::string out;
  platform::Cp1252Failure failure;
  if (!platform::TryUtf8ToCp1252(text, &out, &failure)) {
    throw UsageError{std::string(what) + " \"" + text + "\" has a character not in Windows-1252"};
  }
  return out;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> data;
  rg::TRgRTF report;
  bool open = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      return args[++i];
    };
    if (a == "--data") {
      const std::string& v = value();
      const std::size_t eq = v.find('=');
      if (eq == 0 || eq == std::string::npos) throw UsageError{"--data needs NAME=FILE.json"};
      data.emplace_back(Cp1252Argument(v.substr(0, eq), "data set name"), v.substr(eq + 1));
    } else if (a == "--var") {
      const std::string& v = value();
      const std::size_t eq = v.find('=');
      if (eq == 0 || eq == std::string::npos) throw UsageError{"--var needs NAME=VALUE"};
      report.VarList().Add(Cp1252Argument(v, "variable"));
    } else if (a == "--options") {
      rg::TRgRTFOptions options;
      const std::string& v = value();
      std::size_t from = 0;
      while (from <= v.size()) {
        std::size_t comma = v.find(',', from);
        if (comma == std::string::npos) comma = v.size();
        const std::string name = v.substr(from, comma - from);
        rg::TRgRTFOption option;
        if (!name.empty()) {
          if (!ParseOption(name, &option)) throw UsageError{"unknown option " + name};
          options.Include(option);
        }
        from = comma + 1;
      }
      report.Options = options;
    } else if (a == "--true") {
      report.SetTrueValue(Cp1252Argument(value(), "--true"));
    } else if (a == "--false") {
      report.SetFalseValue(Cp1252Argument(value(), "--false"));
    } else if (a == "--lang") {
      report.Lang = static_cast<uint16_t>(ParseNumber(value(), "--lang", 65535));
    } else if (a == "--charset") {
      report.Charset = static_cast<uint8_t>(ParseNumber(value(), "--charset", 255));
    } else if (a == "--locale") {
      platform::SetCurrentFormatSettings(platform::TFormatSettings::FromLocale(value()));
    } else if (a == "--open") {
      open = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      throw UsageError{"unknown argument " + a};
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) throw UsageError{"TEMPLATE and OUT are required"};
  report.SetInFile(positional[0]);
  report.OutFile = positional[1];
  std::vector<std::unique_ptr<platform::TMemoryDataSet>> owned;
  std::vector<platform::TDataSet*> sets;
  for (const auto& [name, file] : data) {
    owned.push_back(rtfreport::LoadJsonDataSet(name, file));
    sets.push_back(owned.back().get());
  }
  if (open) {
    report.ExecuteOpen(sets, 5);
  } else {
    report.Execute(sets);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "rtfreport: " << e.message << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    // The generator's messages are Windows-1252 text.
    std::cerr << platform::Cp1252ToUtf8(e.what()) << "\n";
    return 1;
  }
}
