// The sandbox decision, and the start-up probe against stand-in launchers.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/sandbox.h"

namespace kelto::runtime {
namespace {

// Tests the sandbox decision apart from the probe that feeds it. The first tests fill a
// SandboxProbe by hand, starting from this all-passing one, and look at what choose_sandbox makes
// of it. The SandboxProbeRun tests then let probe_sandbox run a shell script in the launcher's
// place, and read the outcome from the probe and the script's arguments from a file. That file
// exists only once the script has run, which is how the tests tell that no trial took place.
SandboxProbe working_machine() {
  SandboxProbe probe;
  probe.launcher_found = true;
  probe.bus_proxy_found = true;
  probe.trial_started = true;
  probe.trial_finished = true;
  probe.trial_status = 0;
  return probe;
}

TEST(SandboxChoice, OnOnlyWhenEveryCheckPassesAndOtherwiseSaysWhy) {
  struct Case {
    const char* name;
    // Applied to a fresh working_machine(), so a row names only what differs from a machine where
    // everything passes. The lambdas capture nothing and so convert to this plain function
    // pointer.
    void (*change)(SandboxProbe&);
    bool enabled;
    // A piece of the expected reason; unused in rows where the sandbox stays on.
    const char* reason_part;
  };
  // A row that changes one field shows what that field does alone: inside_snap turns the sandbox
  // off although the trial succeeded, while inside_flatpak leaves it on. The Flatpak rows with a
  // second change expect the reason to speak of flatpak-spawn instead of bubblewrap.
  const Case cases[] = {
      {"everything works", [](SandboxProbe&) {}, true, ""},
      {"the engine's switch is set", [](SandboxProbe& p) { p.disabled_by_user = true; }, false,
       "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"},
      {"no bubblewrap", [](SandboxProbe& p) { p.launcher_found = false; }, false, "package bubblewrap"},
      {"no bus proxy", [](SandboxProbe& p) { p.bus_proxy_found = false; }, false, "package xdg-dbus-proxy"},
      {"bubblewrap did not start",
       [](SandboxProbe& p) {
         // A trial that never started cannot have finished either. The expected reason is the
         // failed start, not "did not finish", so the start has to be judged first.
         p.trial_started = false;
         p.trial_finished = false;
         p.trial_error = "Permission denied";
       },
       false, "could not be started: Permission denied"},
      {"bubblewrap hung", [](SandboxProbe& p) { p.trial_finished = false; }, false, "did not finish"},
      {"namespaces refused",
       [](SandboxProbe& p) {
         // The trial's own error text is expected in parentheses within the reason.
         p.trial_status = 1;
         p.trial_error = "bwrap: setting up uid map: Permission denied";
       },
       false, "namespaces (bwrap: setting up uid map: Permission denied)"},
      {"ended by a signal", [](SandboxProbe& p) { p.trial_status = -1; }, false, "namespaces"},
      {"inside a Snap", [](SandboxProbe& p) { p.inside_snap = true; }, false, "inside a Snap"},
      {"inside a Flatpak", [](SandboxProbe& p) { p.inside_flatpak = true; }, true, ""},
      {"inside a Flatpak without flatpak-spawn",
       [](SandboxProbe& p) {
         p.inside_flatpak = true;
         p.launcher_found = false;
       },
       false, "inside a Flatpak (/.flatpak-info) and flatpak-spawn is missing"},
      {"inside a Flatpak whose portal refuses",
       [](SandboxProbe& p) {
         p.inside_flatpak = true;
         p.trial_status = 1;
         p.trial_error = "Portal call failed";
       },
       false, "flatpak-spawn --sandbox does not work here (Portal call failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxProbe probe = working_machine();
    c.change(probe);
    const SandboxChoice choice = choose_sandbox(probe);
    EXPECT_EQ(choice.enabled, c.enabled);
    if (c.enabled) {
      EXPECT_EQ(choice.reason, "");
    } else {
      EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos) << choice.reason;
      EXPECT_EQ(choice.reason.find('\n'), std::string::npos) << "the notice is one line";
    }
  }
  // The switch wins over everything else the probe could not find.
  SandboxProbe nothing;
  nothing.disabled_by_user = true;
  EXPECT_NE(choose_sandbox(nothing).reason.find("WEBKIT_DISABLE_SANDBOX"), std::string::npos);
}

TEST(SandboxChoice, ExtensionDirectoriesTheEngineAlreadyMaps) {
  struct Case {
    const char* directory;
    bool mapped;
  };
  // The match is by whole path components: "/usr/lib" itself and what lies below it count,
  // "/usr/libexec" does not.
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/kelto-writing", true},
      {"/usr/lib64/kelto-writing", true},
      {"/usr/local/lib/kelto-writing", true},
      {"/lib/kelto-writing", true},
      {"/usr/lib", true},
      {"/usr/library/kelto-writing", false},  // a name that only begins like a mapped one
      {"/usr/libexec/kelto-writing", false},
      {"/opt/kelto-writing/lib", false},
      {"/home/dev/kelto/build/webext", false},
      {"/tmp/ci/build/webext", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_maps_directory(c.directory), c.mapped) << c.directory;
  }
}

TEST(SandboxChoice, NoticeSaysWhy) {
  EXPECT_EQ(unsandboxed_notice("/usr/bin/bwrap is missing (package bubblewrap)"),
            "web pages run without a sandbox: /usr/bin/bwrap is missing (package bubblewrap)");
}

class SandboxProbeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const runtime::GCharPtr dir(g_dir_make_tmp("kelto-probe-XXXXXX", nullptr));
    ASSERT_NE(dir, nullptr);
    dir_ = dir.get();
    // Not inside a Flatpak or a Snap, whatever this machine says.
    places_.flatpak_marker = dir_ + "/flatpak-info";
    // The environment belongs to the whole test process, so a value from the machine or an earlier
    // test would otherwise steer the probe.
    for (const char* name : {"SNAP", "SNAP_NAME", "SNAP_REVISION"}) g_unsetenv(name);
  }
  void TearDown() override {
    g_unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    for (const char* name : {"SNAP", "SNAP_NAME", "SNAP_REVISION"}) g_unsetenv(name);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A stand-in for bubblewrap that records its arguments, then runs `body`.
  std::string launcher(const std::string& body) {
    const std::string path = dir_ + "/bwrap";
    {
      // The inner block closes the stream before the script is used. Until then the text may still
      // sit in the buffer, and Linux refuses to execute a file that is open for writing.
      std::ofstream out(path, std::ios::trunc);
      out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/args'\n" << body << "\n";
    }
    g_chmod(path.c_str(), 0755);
    places_.launcher = path;
    return path;
  }
  // The probe's answer, which comes through the main loop; the trial's own
  // deadline bounds the wait.
  SandboxProbe probed() {
    // Stays empty until the callback runs; the loop below blocks in the main context until then.
    std::optional<SandboxProbe> answer;
    probe_sandbox(places_, [&answer](const SandboxProbe& probe) { answer = probe; });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return *answer;
  }
  std::string recorded_arguments() {
    char* raw = nullptr;
    // No file means the launcher was not run, and the empty string returned is what the tests
    // compare with.
    if (!g_file_get_contents((dir_ + "/args").c_str(), &raw, nullptr, nullptr)) return {};
    const runtime::GCharPtr text(raw);
    return text.get();
  }
  std::string dir_;
  SandboxProbePlaces places_;
};

TEST_F(SandboxProbeRun, ReportsTheTrialRunsOutcome) {
  struct Case {
    const char* name;
    const char* body;
    bool finished;
    int status;
    const char* error;
  };
  // Of two error lines only the first is expected in trial_error. An end by signal counts as
  // finished with status -1, while a hang has the same status but is not finished. In the last row
  // exec turns the script's shell into the sleep, so no child is left behind when it is ended.
  const Case cases[] = {
      {"works", "exit 0", true, 0, ""},
      {"refused", "echo 'bwrap: No permissions to create a new namespace' >&2\necho 'second line' >&2\nexit 1",
       true, 1, "bwrap: No permissions to create a new namespace"},
      {"killed", "kill -9 $$", true, -1, ""},
      {"hangs", "exec sleep 30", false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher(c.body);
    const SandboxProbe probe = probed();
    EXPECT_TRUE(probe.launcher_found);
    EXPECT_TRUE(probe.trial_started);
    EXPECT_EQ(probe.trial_finished, c.finished);
    EXPECT_EQ(probe.trial_status, c.status);
    EXPECT_EQ(probe.trial_error, c.error);
  }
}

TEST_F(SandboxProbeRun, AsksForTheEnginesNamespacesAroundADoNothingProgram) {
  launcher("exit 0");
  ASSERT_TRUE(choose_sandbox(probed()).enabled);
  const std::string args = recorded_arguments();
  // The script writes one argument a line, so the newline marks the end of an argument, and
  // "--proc\n/proc\n" also proves that the value directly follows its flag.
  for (const char* flag : {"--unshare-pid\n", "--unshare-net\n", "--unshare-ipc\n", "--unshare-uts\n",
                           "--proc\n/proc\n", "--dev\n/dev\n", "--die-with-parent\n"}) {
    EXPECT_NE(args.find(flag), std::string::npos) << flag << " missing from:\n" << args;
  }
  // The newline in front makes sure that the last argument is exactly "true" and not a path ending
  // in it.
  EXPECT_TRUE(args.ends_with("\ntrue\n")) << args;
}

TEST_F(SandboxProbeRun, InsideAFlatpakTheTrialIsTheEnginesFlatpakSpawn) {
  launcher("exit 0");
  // Creating the marker file is all that changes from the bubblewrap case; the same script then
  // stands in for flatpak-spawn.
  g_file_set_contents((dir_ + "/flatpak-info").c_str(), "[Application]\n", -1, nullptr);
  const SandboxProbe probe = probed();
  EXPECT_TRUE(probe.inside_flatpak);
  EXPECT_TRUE(choose_sandbox(probe).enabled);
  // Compared whole, so a bubblewrap flag slipping into the Flatpak trial would fail here.
  EXPECT_EQ(recorded_arguments(), "--sandbox\ntrue\n");
}

TEST_F(SandboxProbeRun, MissingLauncherAndTheEnginesSwitchNeedNoTrial) {
  places_.launcher = dir_ + "/no-such-bwrap";
  SandboxProbe probe = probed();
  EXPECT_FALSE(probe.launcher_found);
  EXPECT_FALSE(probe.trial_started);

  // The engine's switch: any value but "0" turns its sandbox off.
  launcher("exit 0");
  // The empty value matters: a variable set to "" still counts as set.
  for (const char* value : {"1", ""}) {
    g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", value, TRUE);
    probe = probed();
    EXPECT_TRUE(probe.disabled_by_user) << "value \"" << value << "\"";
    EXPECT_FALSE(probe.trial_started);
    EXPECT_EQ(recorded_arguments(), "") << "the launcher was run";
  }
  // With "0" the trial does run and leaves an arguments file. It has to be deleted before the Snap
  // check, or the empty record expected there would prove nothing.
  g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "0", TRUE);
  probe = probed();
  EXPECT_FALSE(probe.disabled_by_user);
  EXPECT_TRUE(probe.trial_started);

  // Inside a Snap, where the engine never sandboxes.
  g_unlink((dir_ + "/args").c_str());
  // TearDown unsets these again, so that later tests do not appear to run inside a Snap.
  for (const char* name : {"SNAP", "SNAP_NAME", "SNAP_REVISION"}) g_setenv(name, "x", TRUE);
  probe = probed();
  EXPECT_TRUE(probe.inside_snap);
  EXPECT_FALSE(probe.trial_started);
  EXPECT_EQ(recorded_arguments(), "") << "the launcher was run";
}

}  // namespace
}  // namespace kelto::runtime
