// kestrum-cli-bridge: command-line coding agents behind an OpenAI-compatible HTTP API.
#include "bridge/app.hpp"

int main(int argc, char** argv) { return bridge::bridge_main(argc, argv); }
