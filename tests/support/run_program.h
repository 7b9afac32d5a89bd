/*
 * The child is spawned with a pipe as its standard output; the parent reads that pipe to end of
 * file and then reaps the child for its exit code. The call blocks with no time limit, so a
 * program that does not end hangs its test.
 */
#pragma once

// Runs a program with arguments and collects its standard output and exit status (standard error
// goes to /dev/null).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace nimbrel::test {

struct ProgramRun {
    std::string out;
    // -1 means there is no exit code: the pipe or the spawn failed, or a signal ended the program.
    int status { -1 };
};

inline ProgramRun run_program(std::string program, std::vector<std::string> args)
{
    // argv points into `program` and `args`, taken by value to be writable; neither may change
    // before the spawn.
    std::vector<char*> argv { program.data() };
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this write end, the read below cannot reach end of file.
    close(fds[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(fds[0]);
        return run;
    }
    char buffer[4096];
    ssize_t count = 0;
    // Draining comes before waitpid: a child that fills the pipe blocks until someone reads.
    while ((count = read(fds[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<std::size_t>(count));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}
