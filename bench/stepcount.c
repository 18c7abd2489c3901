/* Runs a program under ptrace and reports, once it has ended, how many instructions it executed in
 * user mode (counted by single-stepping it from the first instruction after execve), its own
 * peak resident memory and its peak address space (VmHWM and VmPeak of /proc/PID/status, read at
 * the stop just before it exits).
 *
 * Usage: stepcount [--no-step] RESULT-FILE PROGRAM [ARGS...]
 *   The program inherits this process's standard streams as they are (a closed one stays closed)
 *   and its environment. RESULT-FILE receives four lines:
 *     instructions N     (0 with --no-step, which only takes the memory readings)
 *     vmhwm_kib N
 *     vmpeak_kib N
 *     status N           (the exit status, or 128 + the signal that ended it)
 *   Exit status: 0 when the measurement was taken, 1 when it could not be.
 *
 * A repeated string instruction (rep movs, rep stos, ...) traps after every iteration under
 * single-stepping, with the instruction pointer left on the instruction until the last one; a
 * step that leaves the instruction pointer where it was is therefore not counted, so that such an
 * instruction counts once, as the processor's retired-instruction counter counts it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned long instruction_pointer(pid_t pid) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, 0, &regs) != 0) return 0;
#if defined(__x86_64__)
    return regs.rip;
#elif defined(__i386__)
    return regs.eip;
#else
#error "stepcount reads the instruction pointer of x86 only"
#endif
}

/* One "Name:   N kB" line of /proc/PID/status, in KiB; -1 when it cannot be read. */
static long read_status_kib(pid_t pid, const char* field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* status = fopen(path, "re");
    if (status == NULL) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, field, strlen(field)) == 0) {
            kib = strtol(line + strlen(field), NULL, 10);
            break;
        }
    }
    fclose(status);
    return kib;
}

static void start_child(char** argv) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) _exit(127);
    execv(argv[0], argv);
    _exit(127);
}

int main(int argc, char** argv) {
    int first = 1;
    const int counting = !(argc > 1 && strcmp(argv[1], "--no-step") == 0);
    if (!counting) first = 2;
    int step = counting;
    if (argc - first < 2) {
        fprintf(stderr, "usage: stepcount [--no-step] RESULT-FILE PROGRAM [ARGS...]\n");
        return 1;
    }
    const char* result_path = argv[first];
    char** program = argv + first + 1;

    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) start_child(program);

    int wait_status;
    /* The stop at the exec: the program's first instruction is next. */
    if (waitpid(pid, &wait_status, 0) != pid || !WIFSTOPPED(wait_status)) return 1;
    if (ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) return 1;

    unsigned long long instructions = 0;
    long vmhwm_kib = -1;
    long vmpeak_kib = -1;
    int signal_to_pass = 0;
    unsigned long before = step ? instruction_pointer(pid) : 0;
    for (;;) {
        long request = step ? PTRACE_SINGLESTEP : PTRACE_CONT;
        if (ptrace(request, pid, 0, signal_to_pass) != 0) return 1;
        signal_to_pass = 0;
        if (waitpid(pid, &wait_status, 0) != pid) return 1;
        if (WIFEXITED(wait_status) || WIFSIGNALED(wait_status)) break;
        if (wait_status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            /* The exit has begun but the address space is still there. The exit call that got
             * here left no trap behind it: it is counted now. */
            vmhwm_kib = read_status_kib(pid, "VmHWM:");
            vmpeak_kib = read_status_kib(pid, "VmPeak:");
            if (step) ++instructions;
            step = 0;
            continue;
        }
        if (WSTOPSIG(wait_status) != SIGTRAP) {
            signal_to_pass = WSTOPSIG(wait_status);
            continue;
        }
        if (step) {
            unsigned long after = instruction_pointer(pid);
            if (after != before) ++instructions;
            before = after;
        }
    }
    int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);

    FILE* result = fopen(result_path, "we");
    if (result == NULL) return 1;
    fprintf(result, "instructions %llu\nvmhwm_kib %ld\nvmpeak_kib %ld\nstatus %d\n", instructions,
            vmhwm_kib, vmpeak_kib, status);
    return fclose(result) == 0 && vmhwm_kib >= 0 && vmpeak_kib >= 0 ? 0 : 1;
}
