// The daemon's life: signals taken on a descriptor of the one loop, the configuration loaded,
// a watcher started with it, each SIGHUP a reload (the old watcher goes, a new one starts with
// the new configuration, or with the old one again when the new cannot run), SIGTERM a stop.
#include "lifecycle.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "log.hpp"
#include "thornwall/thornwall.hpp"
#include "watcher.hpp"

namespace quorvan {
namespace {

// The signals the daemon handles itself, read from a descriptor in its one loop.
int signal_descriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked in every thread: the engine's and the control socket's threads inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// A dry run's state directory, made once and removed with what is in it when the run ends.
struct scratch_state {
  std::string path;
  bool make() {
    char name[] = "/tmp/thornwalld-dry-run.XXXXXX";
    if (::mkdtemp(name) == nullptr) return false;
    path = name;
    return true;
  }
  ~scratch_state() {
    if (path.empty()) return;
    ::unlink((path + "/failures.journal").c_str());
    ::unlink((path + "/failures.journal.tmp").c_str());
    ::unlink((path + "/thornwall.db").c_str());
    ::rmdir(path.c_str());
  }
};

std::optional<config::settings> load_settings(const std::string& path) {
  config::loaded loaded = config::load(path);
  for (const auto& problem : loaded.problems) log_line(problem);
  return std::move(loaded.value);
}

}  // namespace

int run_daemon(const daemon_options& options) {
  // One heap for every thread: a backlog's threads would otherwise each leave an arena of their
  // own behind, holding megabytes among the few records that outlive them.
  ::mallopt(M_ARENA_MAX, 1);
  const int signals = signal_descriptor();
  if (signals < 0) {
    log_line(std::string("cannot take signals: ") + std::strerror(errno));
    return 1;
  }
  auto settings = load_settings(options.config_path);
  if (!settings) return 1;
  scratch_state dry_state;
  // The daemon's figures, across its reloads: status (and whatever else reports) reads them here.
  figures::registry registry;
  registry.gauge_of("thornwall_build_info", "1, labelled with the daemon's version",
                    {{"version", THORNWALL_VERSION}}).set(1);
  if (options.dry_run && !dry_state.make()) {
    log_line(std::string("cannot make a scratch directory: ") + std::strerror(errno));
    return 1;
  }
  auto running = std::make_unique<watcher>(*settings, dry_state.path, registry);
  if (const status started = running->start(); !started) {
    log_line("cannot start: " + started.cause());
    return 1;
  }
  log_line(std::string(options.dry_run ? "dry run: " : "") + "thornwalld " THORNWALL_VERSION +
           " running with " + options.config_path);
  for (;;) {
    std::vector<pollfd> fds{{signals, POLLIN, 0}};
    int timeout_ms = -1;
    running->wait_set(fds, timeout_ms);
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      log_line(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP) {
          log_line("reloading " + options.config_path);
          auto fresh = load_settings(options.config_path);
          if (!fresh) {
            log_line("reload refused: the configuration has problems; carrying on as before");
            continue;
          }
          // The old daemon goes first: it holds the control socket, and its journal and ban
          // list are what the new one reads back.
          const config::settings old_settings = *settings;
          running.reset();
          running = std::make_unique<watcher>(*fresh, dry_state.path, registry);
          const status fresh_start = running->start();
          if (fresh_start) {
            settings = std::move(fresh);
            log_line("reloaded");
            continue;
          }
          log_line("reload failed: " + fresh_start.cause() +
                   "; going back to the configuration before");
          running.reset();
          running = std::make_unique<watcher>(old_settings, dry_state.path, registry);
          if (const status again = running->start(); !again) {
            log_line("cannot start again: " + again.cause());
            return 1;
          }
          continue;
        }
        log_line(std::string("stopping on ") + ::strsignal(static_cast<int>(info.ssi_signo)));
        running.reset();
        log_line("stopped; bans in force stay");
        return 0;
      }
    }
    fds.erase(fds.begin());
    running->pump_ready(fds);
  }
}

}  // namespace quorvan
