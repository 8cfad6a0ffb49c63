// TODO: operations still being built; each answers "not_implemented" until its module
// lands, so callers get an error document instead of a missing symbol.
#include "capi/operations.hpp"

namespace kc {

namespace {
bool not_built(Error& error) {
  error.set("not_implemented", "This operation is not built yet");
  return false;
}
}  // namespace

Json gpu_lock_status(const std::string&) { return Json::object(); }
bool shell_is_pure_cpu_build(const std::string&) { return false; }
Json build_primovane_request(const Json&, Error& error) {
  not_built(error);
  return Json();
}
Json evaluate_gate_policy(const Json&, const Json*, Error& error) {
  not_built(error);
  return Json();
}
Json psi_shortlist(const float*, const float*, int, int) { return Json::object(); }

}  // namespace kc
