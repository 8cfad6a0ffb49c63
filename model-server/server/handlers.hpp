// The operations dispatchJson hands to their own modules. Each takes the server, the
// request object and an empty response: true with the response filled, or false with
// one sentence in error.
#pragma once

#include <boost/json/object.hpp>

#include <string>

namespace qx11::orn {

struct OrnServer;

bool handlePrimovane(OrnServer& server, const boost::json::object& request, boost::json::object& response,
                     std::string& error);
bool handleMvIndex(OrnServer& server, const boost::json::object& request, boost::json::object& response,
                   std::string& error);
bool handleMvSearch(OrnServer& server, const boost::json::object& request, boost::json::object& response,
                    std::string& error);
bool handleVoice(OrnServer& server, const boost::json::object& request, boost::json::object& response,
                 std::string& error);

}  // namespace qx11::orn
