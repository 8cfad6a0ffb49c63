#include "gpu-lock/tool.hpp"

int main(int argc, char** argv) { return gpu_lock::kestrum_gpu_lock_main(argc, argv); }
