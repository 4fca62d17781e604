#include "server/server_abstract.h"

#include "server/filter_engine.h"
#include "server/server_engine.h"
