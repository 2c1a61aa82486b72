// kelvoradm: parse the command line, load the configuration (never running the first-run
// setup), run the subcommand. Exit status 0 on success, 1 when the command fails, 2 when the
// command line is refused.
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adm/command/make_token.h"
#include "adm/opts.h"
#include "config.h"
#include "kelvor/core/runtime.h"

namespace {

namespace asio = boost::asio;

// Whether all of `text` reached the stream.
bool write_all(std::FILE* stream, const std::string& text) {
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

asio::awaitable<int> run_main(std::vector<std::string> args) {
  auto opts = kelvoradm::parse_args(args);
  if (!opts) {
    const kelvoradm::ParseExit& exit = opts.error();
    if (exit.status() == 0) {
      // Help that could not be printed is not a success.
      co_return write_all(stdout, exit.text) ? 0 : 1;
    }
    write_all(stderr, exit.text);
    co_return exit.status();
  }
  auto config = co_await kelvor::server::config::load_config(opts->config, false);
  if (!config) {
    write_all(stderr, config.error().report());
    co_return 1;
  }
  auto& make_token = std::get<kelvoradm::command::make_token::MakeToken>(opts->command);
  auto result = kelvoradm::command::make_token::run(*config, make_token);
  if (!result) {
    write_all(stderr, result.error().report());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kelvor::Runtime> runtime;
  // Thread creation reports failure by exception; this is the one place it can happen.
  try {
    runtime = std::make_unique<kelvor::Runtime>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 101;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  std::promise<int> status;
  std::future<int> done = status.get_future();
  asio::co_spawn(runtime->next_context(), run_main(std::move(args)),
                 [&status](std::exception_ptr error, int code) {
                   if (error) {
                     std::fputs("kelvoradm: unexpected internal failure\n", stderr);
                     code = 101;
                   }
                   status.set_value(code);
                 });
  int code = done.get();
  runtime.reset();
  return code;
}
