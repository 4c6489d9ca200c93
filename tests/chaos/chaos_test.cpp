// The chaos run: random scenarios of files, signals, failures and rival
// programs, each run of the real program in them checked from outside
// against the promises, with every scenario reproducible from its seed.
//
//   APPEND_FIGURES_CHAOS_SECONDS=N    run for N seconds per build (60)
//   APPEND_FIGURES_CHAOS_SCENARIOS=N  run N scenarios instead
//   APPEND_FIGURES_CHAOS_SEED=S       replay the scenarios of seed S
//   APPEND_FIGURES_CHAOS_KEEP_GOING=1 report a failure and go on (long runs)
//   RC_PARAMS="reproduce=..."         replay one shrunk failing scenario
//
// The driver: it draws scenarios (generators.h), plays each (runner.h) and
// judges what its runs left (verdict.h), and shrinks and reports a failure.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "generators.h"
#include "launcher.h"
#include "runner.h"
#include "verdict.h"

namespace chaos {

using namespace testing_support;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The run: scenarios in batches of one seed each until the time or the count
// is up; a failure is shrunk, within a bound, to its smallest form.

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class QuietListener final : public rc::detail::TestListener {
 public:
  void onTestCaseFinished(const rc::detail::CaseDescription&) override {}
  void onShrinkTried(const rc::detail::CaseDescription&, bool) override {}
  void onTestFinished(const rc::detail::TestMetadata&, const rc::detail::TestResult&) override {}
};

struct Summary {
  int scenarios = 0;
  int wine_breakages = 0;
  int defaulted_ctrl_c = 0;
  int late_line_ends = 0;
  int wine_start_failures = 0;
  std::string first_wine_breakage;
};

void run_chaos(const Target& target) {
  using Clock = std::chrono::steady_clock;
  const std::string seconds_text = from_environment("APPEND_FIGURES_CHAOS_SECONDS");
  const std::string count_text = from_environment("APPEND_FIGURES_CHAOS_SCENARIOS");
  const std::string seed_text = from_environment("APPEND_FIGURES_CHAOS_SEED");
  // A whole number, all of it, within `most`: anything else would run a
  // different length or seed than asked, or none at all, and pass.
  auto number = [](const char* name, const std::string& text, std::uint64_t least, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < least || value > most) {
      throw std::invalid_argument(std::string(name) + "=" + text + ": not a whole number from " +
                                  std::to_string(least) + " to " + std::to_string(most));
    }
    return value;
  };
  // Ten years: any longer overflows the clock.
  constexpr std::uint64_t kMostSeconds = 10ull * 366 * 24 * 3600;
  const auto seconds = std::chrono::seconds(
      seconds_text.empty() ? 60 : number("APPEND_FIGURES_CHAOS_SECONDS", seconds_text, 1, kMostSeconds));
  const long long count =
      count_text.empty() ? -1
                         : static_cast<long long>(number("APPEND_FIGURES_CHAOS_SCENARIOS", count_text, 1, 1ull << 40));
  const std::uint64_t seed = seed_text.empty() ? (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()
                                               : number("APPEND_FIGURES_CHAOS_SEED", seed_text, 0, UINT64_MAX);
  const bool native = target.native;
  const bool keep_going = !from_environment("APPEND_FIGURES_CHAOS_KEEP_GOING").empty();
  // The sanitizer build draws its scenarios without the shim: its seeds
  // replay there only.
  const std::string build = target.name + (kSanitized ? " (sanitizer)" : "");
  std::cout << "Chaos run on the " << build << " build, seed " << seed << " (replay: APPEND_FIGURES_CHAOS_SEED=" << seed
            << ")" << std::endl;

  Summary summary;
  // A scenario that fails is run again while shrinking; past this budget the
  // smallest form found so far is the one reported.
  constexpr auto kShrinkBudget = 120s;
  std::optional<Clock::time_point> shrink_deadline;
  const auto deadline = Clock::now() + seconds;
  bool failed = false;
  int failures = 0;
  std::string last_broke;
  // What broke in each failing scenario, by its words.
  std::map<std::string, std::string> broken;
  auto property = [&] {
    const bool shrinking = shrink_deadline.has_value();
    if (!shrinking && ((count < 0 && Clock::now() > deadline) || (count >= 0 && summary.scenarios >= count))) return;
    const Scenario s = *scenarios(native);
    std::ostringstream words;
    describe(s, words);
    // RapidCheck runs the smallest failing scenario once more for its report:
    // past the budget, a scenario that failed fails again with its words.
    if (shrinking && Clock::now() > *shrink_deadline) {
      if (const auto broke = broken.find(words.str()); broke != broken.end()) RC_FAIL(broke->second);
      return;
    }
    if (!shrinking) ++summary.scenarios;
    Verdict verdict;
    try {
      verdict = judge(s, run_scenario(s, target));
    } catch (const std::exception& e) {
      // The runner's own failure, shrunk and reported like any other.
      verdict.faults.push_back(std::string("the runner itself failed: ") + e.what());
    }
    if (!verdict.wine_faults.empty() && !shrinking) {
      if (summary.wine_breakages++ == 0) {
        summary.first_wine_breakage = verdict.wine_faults.front() + words.str();
      }
    }
    if (verdict.defaulted_ctrl_c && !shrinking) ++summary.defaulted_ctrl_c;
    if (verdict.late_line_ends > 0 && !shrinking) ++summary.late_line_ends;
    if (!shrinking) summary.wine_start_failures += verdict.wine_start_failures;
    if (!verdict.faults.empty()) {
      if (!shrinking) shrink_deadline = Clock::now() + kShrinkBudget;
      // Each failure found while shrinking is the smallest so far; RapidCheck
      // does not always report its words with it.
      last_broke.clear();
      for (const std::string& f : verdict.faults) last_broke += "\n  - " + f;
      broken[words.str()] = last_broke;
      RC_FAIL(last_broke);
    }
  };

  const rc::detail::Configuration& config = rc::detail::configuration();
  rc::detail::TestMetadata metadata;
  metadata.id = "Chaos/" + target.name;
  metadata.description = metadata.id;
  QuietListener listener;
  constexpr int kBatch = 10;
  for (std::uint64_t batch = 0; !failed || keep_going; ++batch) {
    shrink_deadline.reset();
    last_broke.clear();
    if (count < 0 ? Clock::now() > deadline : summary.scenarios >= count) break;
    rc::detail::TestParams params;
    params.seed = seed + batch;
    params.maxSuccess = kBatch;
    params.maxSize = 100;
    const int before = summary.scenarios;
    const auto result =
        rc::detail::checkProperty(rc::detail::toProperty(property), metadata, params, listener, config.reproduce);
    if (result.template is<rc::detail::FailureResult>()) {
      failed = true;
      ++failures;
      const auto& failure = result.template get<rc::detail::FailureResult>();
      rc::detail::Configuration replay;
      replay.reproduce[metadata.id] = failure.reproduce;
      std::ostringstream text;
      text << "Chaos run failed on the " << build << " build at scenario " << summary.scenarios << ", seed " << seed
           << " (replay the run: APPEND_FIGURES_CHAOS_SEED=" << seed
           << " APPEND_FIGURES_CHAOS_SCENARIOS=" << summary.scenarios << ").\n";
      text << "Smallest failing scenario found (replay it alone: RC_PARAMS=\""
           << rc::detail::configToMinimalString(replay) << "\"):";
      for (const auto& [name, value] : failure.counterExample) text << value;
      // A failure that is no verdict of ours (an exception) has only RapidCheck's words.
      text << "\nWhat broke:" << (last_broke.empty() ? "\n  " + failure.description : last_broke);
      ADD_FAILURE() << text.str();
    } else if (!config.reproduce.empty() && result.template is<rc::detail::Error>()) {
      // Where a signal lands, or how the runs interleave, may not repeat.
      std::cout << "The scenario kept every promise on this replay: its outcome hangs on timing" << std::endl;
    } else if (!result.template is<rc::detail::SuccessResult>()) {
      ADD_FAILURE() << "the chaos run stopped: " << [&] {
        std::ostringstream why;
        rc::detail::printResultMessage(result, why);
        return why.str();
      }();
      failed = true;
    }
    // A replay of one scenario runs it once and ends.
    if (!config.reproduce.empty() || summary.scenarios == before) break;
  }
  std::cout << "Chaos run on the " << build << " build: " << summary.scenarios << " scenarios, seed " << seed << ", "
            << failures << " failing" << std::endl;
  // Allowed, and rare: a holder of the end lock stalled past its bound
  // between its look at the end and its first write.
  std::cout << "  An empty entry from a line end added late (by a run of ours that waited out the end lock's bound, "
               "or while another program's long write stalled past the settle wait): "
            << summary.late_line_ends << " scenarios" << std::endl;
  if (!native) {
    std::cout << "  Known Wine breakage, not the program's: another program appending at the same time lost or "
                 "tore lines, its or ours, in "
              << summary.wine_breakages << " scenarios (Wine appends in two steps, and that program takes no end lock)";
    if (!summary.first_wine_breakage.empty()) std::cout << "; the first: " << summary.first_wine_breakage;
    std::cout << "\n  Ctrl-C before the program's handler was in place, ended by Wine's default handling with 0 "
                 "and nothing written: "
              << summary.defaulted_ctrl_c << " scenarios" << std::endl;
    std::cout << "  Runs Wine failed to start (it could not set up the process's memory): "
              << summary.wine_start_failures << std::endl;
  }
}

TEST(Chaos, NativeScenariosKeepEveryPromise) {
  // A reader going away must not end the test runner.
  signal(SIGPIPE, SIG_IGN);
  run_chaos(available_targets().front());
}

TEST(Chaos, WineScenariosKeepEveryPromiseWineCanKeep) {
  const Target* windows = windows_target();
  if (!windows) GTEST_SKIP() << "the Windows build is not given: source scripts/wine-env.sh first";
  signal(SIGPIPE, SIG_IGN);
  run_chaos(*windows);
}

}  // namespace chaos
