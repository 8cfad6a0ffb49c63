// fake-mesh-authority --policy FILE: answers POST /agent/mesh/authorize from a policy file
// that it reads afresh for every request, so a test can change the verdicts while daemons
// run:
//   {"admit": {"<jkt>": ["kestrum"]}, "refuse": {"<jkt>": "reason"},
//    "reject_schema_4": false, "stall": false, "emails": {"<jkt>": "a@example.com"}}
// Prints {"port":N} when ready, then one line per request: {"jkt":..,"schema_version":..}.
#include "base/http/server.hpp"

#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace json = boost::json;

int main(int argc, char** argv) {
  std::string policy_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::puts("Usage: fake-mesh-authority --policy FILE\n\nA loopback fake of the identity service's mesh admission.");
      return 0;
    }
    if (a == "--policy" && i + 1 < argc) policy_path = argv[++i];
  }
  if (policy_path.empty()) {
    std::fputs("error: --policy FILE is required\n", stderr);
    return 2;
  }
  base::http::Server server;
  server.route("POST", "/agent/mesh/authorize", [&](const base::http::Request& req) {
    std::ifstream in(policy_path);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value policy = json::parse(text.str(), ec);
    if (ec || !policy.is_object()) policy = json::object();
    json::value body = json::parse(req.body, ec);
    if (ec || !body.is_object() || !body.as_object().contains("peer_jkts"))
      return base::http::Response::json(400, R"({"error":"bad request"})");
    const auto schema = body.as_object().at("schema_version").to_number<int64_t>();
    const auto& p = policy.as_object();
    for (const auto& j : body.as_object().at("peer_jkts").as_array()) {
      json::object line{{"jkt", j}, {"schema_version", schema}};
      std::cout << json::serialize(line) << std::endl;
    }
    if (p.contains("stall") && p.at("stall").as_bool()) std::this_thread::sleep_for(std::chrono::seconds(120));
    if (schema == 4 && p.contains("reject_schema_4") && p.at("reject_schema_4").as_bool())
      return base::http::Response::json(400, R"({"error":"unsupported schema"})");
    json::array peers;
    for (const auto& j : body.as_object().at("peer_jkts").as_array()) {
      const std::string jkt(j.as_string());
      json::object entry{{"jkt", jkt}};
      if (p.contains("admit") && p.at("admit").as_object().contains(jkt)) {
        entry["admitted"] = true;
        entry["scopes"] = p.at("admit").as_object().at(jkt);
        if (p.contains("emails") && p.at("emails").as_object().contains(jkt))
          entry["email"] = p.at("emails").as_object().at(jkt);
      } else {
        entry["admitted"] = false;
        entry["reason"] = p.contains("refuse") && p.at("refuse").as_object().contains(jkt)
                              ? p.at("refuse").as_object().at(jkt)
                              : json::value("peer shares no team scope of this organization");
      }
      peers.push_back(std::move(entry));
    }
    return base::http::Response::json(200, json::serialize(json::object{{"peers", peers}}));
  });
  auto port = server.start();
  if (!port) {
    std::cerr << "error: " << port.error().message << "\n";
    return 1;
  }
  std::cout << "{\"port\":" << *port << "}" << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
