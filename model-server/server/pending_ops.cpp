// Operations whose handlers this build does not carry yet: they answer with one clear
// sentence and the server keeps serving.
#include "model-server/server/handlers.hpp"

namespace qx11::orn {
namespace {
bool notServed(const char* op, std::string& error) {
  error = std::string("operation ") + op + " is not served by this build";
  return false;
}
}  // namespace

bool handlePrimovane(OrnServer&, const boost::json::object&, boost::json::object&, std::string& error) {
  return notServed("primovane", error);
}
bool handleMvIndex(OrnServer&, const boost::json::object&, boost::json::object&, std::string& error) {
  return notServed("mv_index", error);
}
bool handleMvSearch(OrnServer&, const boost::json::object&, boost::json::object&, std::string& error) {
  return notServed("mv_search", error);
}
bool handleVoice(OrnServer&, const boost::json::object&, boost::json::object&, std::string& error) {
  return notServed("voice", error);
}

}  // namespace qx11::orn
