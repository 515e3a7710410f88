#include "internal/json/json.h"
namespace vexlin::json {
std::string Write(const Value&) { return "null"; }  // placeholder until the writer lands
}
