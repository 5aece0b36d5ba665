// Property access and spawn_program against the simulated property service and fake tools.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/properties.h"
#include "common/spawn.h"
#include "tests/support/in_process.h"

namespace {

using benchtest::Handset;

TEST(Properties, SetThenRead) {
    Handset handset;
    benchtest::use_handset(handset);
    EXPECT_EQ(property_set("ctl.start", "port-bridge"), 0);
    EXPECT_TRUE(handset.wait_event("setprop ctl.start port-bridge"));
    char value[kPropValueMax];
    EXPECT_EQ(property_get("ctl.start", value), 11);
    EXPECT_STREQ(value, "port-bridge");

    std::string longest(91, 'v');
    EXPECT_EQ(property_set("ro.build.description", longest.c_str()), 0);
    EXPECT_TRUE(handset.wait_event("setprop ro.build.description " + longest));
    EXPECT_EQ(property_get("ro.build.description", value), 91);
    EXPECT_EQ(std::string(value), longest);
}

TEST(Properties, NeverSetReadsEmpty) {
    Handset handset;
    benchtest::use_handset(handset);
    char value[kPropValueMax] = "junk";
    EXPECT_EQ(property_get("ro.lb", value), 0);
    EXPECT_STREQ(value, "");
}

TEST(Properties, RefusedSetsChangeNothing) {
    Handset handset(false);  // no property service running
    benchtest::use_handset(handset);
    EXPECT_EQ(property_set("ctl.stop", "port-bridge"), -1);
    std::string name32(32, 'n'), value92(92, 'v');
    EXPECT_EQ(property_set(name32.c_str(), "1"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(property_set("hw.fm.init", value92.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(handset.events().empty());
    EXPECT_FALSE(handset.exists("/sim/props/ctl.stop"));
}

int wait_status(pid_t pid) {
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SpawnProgram, RunsByNameAndByPath) {
    Handset handset;
    benchtest::use_handset(handset);
    char a0[] = "amix", a1[] = "set", a2[] = "x y";
    char* argv[] = {a0, a1, a2, nullptr};
    pid_t pid = spawn_program("amix", argv, {.failure_line = "cannot start amix\n"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_status(pid), 0);  // the raw wait status
    EXPECT_TRUE(handset.wait_event("exec /system/bin/amix set x y"));

    handset.write("/sim/tools/aplay.status", "3\n");
    pid = spawn_program("/system/bin/aplay", argv);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The child's line comes after what the caller printed before it, also text still in stdio's
// buffer, and only once.
TEST(SpawnProgram, FailureLineAnd127) {
    Handset handset;
    benchtest::use_handset(handset);
    char a0[] = "nosuch";
    char* argv[] = {a0, nullptr};
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "waited for");
        benchtest::StdoutCapture out;
        printf("Starting nosuch\n");
        SpawnOptions options = background ? kBackgroundChild : SpawnOptions{};
        options.failure_line = "Can not run nosuch (%d)\n";
        pid_t pid = spawn_program("nosuch", argv, options);
        int status = wait_status(pid);
        EXPECT_EQ(out.take(), "Starting nosuch\nCan not run nosuch (" + std::to_string(ENOENT) + ")\n");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 127);
        reap_background_children();
    }
}

// Waits until the child has ended, leaving it to be collected.
void wait_ended(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// A command waits for its own child: a background child that ended first is neither taken
// for it nor collected by it; the background one is collected by the reaping, by pid, and a
// child nobody registered is left to its owner.
TEST(SpawnProgram, WaitsByPidAndReapsOnlyTheRegistered) {
    Handset handset;
    benchtest::use_handset(handset);
    handset.write("/sim/tools/aplay.status", "5\n");
    handset.write("/sim/tools/amix.status", "4\n");
    char a0[] = "tool";
    char* argv[] = {a0, nullptr};
    // Ended first, so a wait for any child would take it before the others.
    pid_t unregistered = spawn_program("amix", argv);
    ASSERT_GT(unregistered, 0);
    wait_ended(unregistered);
    pid_t background = spawn_program("aplay", argv, kBackgroundChild);
    ASSERT_GT(background, 0);
    wait_ended(background);
    EXPECT_TRUE(background_children_left());

    handset.write("/sim/tools/amix.status", "3\n");
    pid_t own = spawn_program("amix", argv);
    ASSERT_GT(own, 0);
    int status = -1;
    ASSERT_EQ(wait_program(own, &status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    reap_background_children();
    EXPECT_FALSE(background_children_left());
    EXPECT_EQ(waitpid(background, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(waitpid(unregistered, &status, WNOHANG), unregistered);
}

// Background children ending in another order than they started: a slot freed below one still
// taken is taken again, and the child in the higher slot is still collected once it ends.
TEST(SpawnProgram, BackgroundChildrenAreReapedWhateverOrderTheirSlotsFree) {
    Handset handset;
    benchtest::use_handset(handset);
    handset.write("/system/bin/held", "#!/bin/sh\nwhile [ ! -e \"$BENCHSIM_ROOT/sim/go.$1\" ]; do sleep 0.01; done\n");
    ASSERT_EQ(chmod(handset.real("/system/bin/held").c_str(), 0755), 0);
    auto start = [](const char* name) {
        char a0[] = "held";
        char* argv[] = {a0, const_cast<char*>(name), nullptr};
        return spawn_program("held", argv, kBackgroundChild);
    };
    auto end = [&](const char* name, pid_t pid) {
        handset.write(std::string("/sim/go.") + name, "");
        wait_ended(pid);
    };
    const pid_t first = start("first"), second = start("second");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    end("first", first);
    reap_background_children();
    const pid_t third = start("third");  // takes the first one's slot
    ASSERT_GT(third, 0);
    end("second", second);
    end("third", third);
    reap_background_children();
    EXPECT_FALSE(background_children_left());
    int status;
    for (pid_t pid : {first, second, third}) {
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << pid << " not collected";
        EXPECT_EQ(errno, ECHILD);
    }
}

// What a child finds when it starts, however it is started: SIGPIPE at its default although
// the service ignores it, nothing blocked although the caller blocks a signal, and, when it is
// left running or only reads a property, no console on its standard input.
TEST(SpawnProgram, ChildrenStartClean) {
    Handset handset;
    benchtest::use_handset(handset);
    process_policies_init();  // the service's SIGPIPE
    // The masks are read by the shell itself before it starts anything: around each child
    // it starts, the shell blocks every signal for a while.
    const char kCheck[] =
        "#!/bin/sh\n"
        "{ while read -r line; do case $line in SigIgn*|SigBlk*) echo \"$line\";; esac; done"
        " < /proc/$$/status; readlink /proc/$$/fd/0; } > \"$BENCHSIM_ROOT/sim/child.out\"\n";
    for (const char* tool : {"/system/bin/childcheck", "/system/bin/getprop"}) {
        handset.write(tool, kCheck);
        ASSERT_EQ(chmod(handset.real(tool).c_str(), 0755), 0);
    }
    char a0[] = "childcheck";
    char* argv[] = {a0, nullptr};
    struct Case {
        const char* name;
        bool null_input;
        pid_t (*start)(char* const argv[]);  // -1: ran to its end already
    };
    const Case cases[] = {
        {"waited for", false, [](char* const v[]) { return spawn_program("childcheck", v); }},
        {"background", true, [](char* const v[]) { return spawn_program("childcheck", v, kBackgroundChild); }},
        {"property read", true,
         [](char* const[]) {
             char value[kPropValueMax];
             property_get("any", value);
             return static_cast<pid_t>(-1);
         }},
    };
    // The caller's state the child must not inherit: standard input something else than
    // /dev/null (as a console would be), a signal blocked.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int saved_in = dup(STDIN_FILENO);
    dup2(in[0], STDIN_FILENO);
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(handset.real("/sim/child.out").c_str());
        pid_t pid = c.start(argv);
        if (pid != -1) {
            ASSERT_GT(pid, 0);
            int status = -1;
            ASSERT_EQ(wait_program(pid, &status), 0);
            EXPECT_EQ(status, 0);
        }
        std::string text = handset.read("/sim/child.out");
        auto mask = [&](const char* field) {
            size_t at = text.find(field);
            return at == std::string::npos ? ~0ull : strtoull(text.c_str() + at + strlen(field), nullptr, 16);
        };
        EXPECT_EQ(mask("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << text;
        EXPECT_EQ(mask("SigBlk:"), 0u) << text;
        EXPECT_EQ(text.find("\n/dev/null\n") != std::string::npos, c.null_input) << text;
        reap_background_children();
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    dup2(saved_in, STDIN_FILENO);
    for (int fd : {saved_in, in[0], in[1]}) close(fd);
}

// A signal that reaches a child before its exec finds our handler gone: the child is held in
// the write of its line (its output is a full pipe) while the signal comes, and ends by it
// rather than running the handler, which would end it with status 42.
TEST(SpawnProgram, NoHandlerOfOursRunsInTheChild) {
    Handset handset;
    benchtest::use_handset(handset);
    int out[2];
    ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
    const std::string chunk(4096, 'f');
    while (write(out[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);  // the child's write then waits for room
    struct sigaction handler{}, old_handler;
    handler.sa_handler = [](int) { _exit(42); };
    sigaction(SIGUSR1, &handler, &old_handler);
    char a0[] = "amix";
    char* argv[] = {a0, nullptr};
    pid_t pid = spawn_program(
        "amix", argv, {.output = ChildOutput::kDescriptor, .output_fd = out[1], .child_line = "line\n"});
    sigaction(SIGUSR1, &old_handler, nullptr);
    ASSERT_GT(pid, 0);
    close(out[1]);
    kill(pid, SIGUSR1);
    char buf[4096];
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int status = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
}

// Where a child's output goes and which group it gets, as its options say. The
// tool says a line on each stream and notes its group and session (fields 5 and 6 of its stat).
TEST(SpawnProgram, OutputAndGroupAsAsked) {
    Handset handset;
    benchtest::use_handset(handset);
    handset.write("/system/bin/childcheck",
                  "#!/bin/sh\n"
                  "echo out; echo err >&2\n"
                  "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                  "echo \"$pgrp $sid\" > \"$BENCHSIM_ROOT/sim/child.out\"\n");
    ASSERT_EQ(chmod(handset.real("/system/bin/childcheck").c_str(), 0755), 0);
    char a0[] = "childcheck";
    char* argv[] = {a0, nullptr};
    struct Case {
        const char* name;
        SpawnOptions options;
        bool to_pipe;  // output onto a pipe we read
        const char* stdout_text;  // what reaches our own standard output
        const char* pipe_text;
        bool own_group;
    } cases[] = {
        {"inherited", {}, false, "out\n", "", false},
        {"descriptor", {.output = ChildOutput::kDescriptor}, true, "", "out\n", false},
        {"descriptor with errors",
         {.output = ChildOutput::kDescriptor, .errors_with_output = true}, true, "", "out\nerr\n", false},
        {"own group", {.group = ChildGroup::kNewGroup}, false, "out\n", "", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2] = {-1, -1};
        if (c.to_pipe) {
            ASSERT_EQ(pipe(out), 0);
            c.options.output_fd = out[1];
        }
        benchtest::StdoutCapture captured;
        pid_t pid = spawn_program("childcheck", argv, c.options);
        ASSERT_GT(pid, 0);
        if (c.to_pipe) close(out[1]);
        std::string piped;
        char buf[256];
        for (ssize_t n; c.to_pipe && (n = read(out[0], buf, sizeof buf)) > 0;) piped.append(buf, static_cast<size_t>(n));
        if (c.to_pipe) close(out[0]);
        EXPECT_EQ(wait_status(pid), 0);
        EXPECT_EQ(captured.take(), c.stdout_text);
        EXPECT_EQ(piped, c.pipe_text);
        const pid_t group = c.own_group ? pid : getpgid(0);
        const pid_t session = getsid(0);  // a group of its own stays in our session
        EXPECT_EQ(handset.read("/sim/child.out"), std::to_string(group) + " " + std::to_string(session) + "\n");
    }
}

// Started with descriptors 0 to 2 closed and SIGCHLD ignored: the policies fill the
// descriptors with /dev/null and set SIGCHLD back, so waits by pid see their children.
TEST(ProcessPolicies, FillStandardDescriptorsAndSetSignals) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        for (int fd = 0; fd <= 2; fd++) close(fd);
        process_policies_init();
        int bad = 0;
        for (int fd = 0; fd <= 2; fd++) {
            char link[64], target[PATH_MAX] = {};
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            if (readlink(link, target, sizeof target - 1) < 0 || strcmp(target, "/dev/null") != 0) bad |= 1;
        }
        struct sigaction chld, pipe_;
        sigaction(SIGCHLD, nullptr, &chld);
        sigaction(SIGPIPE, nullptr, &pipe_);
        if (chld.sa_handler != SIG_DFL) bad |= 2;
        if (pipe_.sa_handler != SIG_IGN) bad |= 4;
        pid_t child = fork();
        if (child == 0) _exit(7);
        int status = 0;
        if (waitpid(child, &status, 0) != child || WEXITSTATUS(status) != 7) bad |= 8;
        _exit(bad);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: descriptors, 2: SIGCHLD, 4: SIGPIPE, 8: wait";
}

}  // namespace
