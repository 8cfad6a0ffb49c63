#include "child_process.hpp"

#include <stdexcept>

namespace gpu_lock_test {
namespace {

base::process::Options options_for(std::vector<std::string> argv, std::map<std::string, std::string> env,
                                   base::process::Stdio output) {
  base::process::Options o;
  o.argv = std::move(argv);
  o.env_set = std::move(env);
  o.stdout_mode = output;
  o.stderr_mode = output;
  o.new_process_group = true;
  return o;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  auto child = base::process::spawn(options_for(std::move(argv), std::move(env), base::process::Stdio::null));
  if (!child) throw std::runtime_error("cannot start a test program: " + child.error().message);
  child_.emplace(std::move(*child));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  auto status = child_->wait_for(deadline);
  if (!status) return std::nullopt;
  return status->shell_code();
}

Finished run_to_end(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  auto output = base::process::run(options_for(std::move(argv), std::move(env), base::process::Stdio::pipe),
                                   std::chrono::seconds(20));
  if (!output) throw std::runtime_error("test program failed: " + output.error().message);
  return {output->status.shell_code(), output->out, output->err};
}

}  // namespace gpu_lock_test
