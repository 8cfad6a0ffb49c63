// briseld: the engine daemon.
#include "engine/daemon/briseld_entry.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) { return brisel::daemon::run_briseld(std::vector<std::string>(argv + 1, argv + argc)); }
