"""A process of the person's own user against the open keeper of one of this program's processes
(x86-64 Linux without Yama, where a process may trace any dumpable process of its user).

  keeper_attacker.py inject KEEPER DOOR ASK
    Traces the keeper, makes it fork (a system call run at a `syscall` instruction of its own
    code) and makes the child connect to DOOR and send the line ASK; then makes the keeper itself
    do the same. Lets both go on as they were (the child is killed). Prints one JSON line:
      {"fork": pid or "-errno", "child": answer or null, "keeper": answer}
  keeper_attacker.py streams KEEPER
    Opens each of the keeper's standard streams through /proc/KEEPER/fd/N for reading, without
    waiting, and reads what is there. Prints one JSON line:
      {"0": {"kind": "fifo"|"socket"|"char"|..., "inode": n, "read": text} or {"error": text}, "1": ..., "2": ...}
"""

import ctypes
import ctypes.util
import errno
import json
import os
import stat
import shutil
import struct
import subprocess
import sys
import tempfile
import time

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]

PTRACE_CONT, PTRACE_SINGLESTEP, PTRACE_GETREGS, PTRACE_SETREGS, PTRACE_DETACH = 7, 9, 12, 13, 17
PTRACE_SETOPTIONS, PTRACE_GETEVENTMSG, PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4200, 0x4201, 0x4206, 0x4207
PTRACE_O_TRACEFORK = 2
PTRACE_EVENT_FORK = 1
WALL = 0x40000000
SYS_READ, SYS_WRITE, SYS_CLOSE, SYS_MMAP, SYS_SOCKET, SYS_CONNECT, SYS_FORK = 0, 1, 3, 9, 41, 42, 57


class Regs(ctypes.Structure):
    _fields_ = [(name, ctypes.c_ulonglong) for name in (
        "r15", "r14", "r13", "r12", "rbp", "rbx", "r11", "r10", "r9", "r8", "rax", "rcx", "rdx", "rsi",
        "rdi", "orig_rax", "rip", "cs", "eflags", "rsp", "ss", "fs_base", "gs_base", "ds", "es", "fs", "gs")]


def ptrace(request, pid, addr=0, data=0):
    result = libc.ptrace(request, pid, ctypes.c_void_p(addr), ctypes.c_void_p(data))
    if result == -1:
        code = ctypes.get_errno()
        if code:
            raise OSError(code, f"ptrace({request}): {os.strerror(code)}")
    return result


def wait(pid):
    _, status = os.waitpid(pid, WALL)
    if os.environ.get("ATTACKER_DEBUG"):
        print("wait", pid, hex(status), file=sys.stderr)
    return status


def get_regs(pid):
    regs = Regs()
    ptrace(PTRACE_GETREGS, pid, 0, ctypes.addressof(regs))
    return regs


def set_regs(pid, regs):
    ptrace(PTRACE_SETREGS, pid, 0, ctypes.addressof(regs))


class Tracee:
    """A stopped process of which every system call runs at `gadget`, one instruction at a time."""

    def __init__(self, pid, gadget=None):
        self.pid = pid
        self.saved = get_regs(pid)
        self.mem = os.open(f"/proc/{pid}/mem", os.O_RDWR)
        self.gadget = gadget if gadget is not None else self._find_gadget()

    def _find_gadget(self):
        # Stopped in a system call, the process is just past its `syscall` instruction.
        rip = self.saved.rip
        if os.pread(self.mem, 2, rip - 2) == b"\x0f\x05":
            return rip - 2
        raise RuntimeError("no syscall instruction where the process stopped")

    def call(self, number, *args, on_event=None):
        regs = Regs.from_buffer_copy(self.saved)
        regs.rax, regs.orig_rax, regs.rip = number, 2**64 - 1, self.gadget
        for name, value in zip(("rdi", "rsi", "rdx", "r10", "r8", "r9"), args):
            setattr(regs, name, value)
        set_regs(self.pid, regs)
        signal = 0
        while True:
            ptrace(PTRACE_SINGLESTEP, self.pid, 0, signal)
            status = wait(self.pid)
            signal = 0
            if (status >> 8) == (5 | (PTRACE_EVENT_FORK << 8)):
                message = ctypes.c_ulong()
                ptrace(PTRACE_GETEVENTMSG, self.pid, 0, ctypes.addressof(message))
                if on_event:
                    on_event(message.value)
                continue
            if os.WIFSTOPPED(status) and os.WSTOPSIG(status) != 5 and (status >> 16) == 0:
                # A signal came meanwhile: it is delivered as it would have been, and the step goes on.
                signal = os.WSTOPSIG(status)
                continue
            break
        value = get_regs(self.pid).rax
        return value - 2**64 if value >= 2**63 else value

    def write(self, address, data):
        os.pwrite(self.mem, data, address)

    def read(self, address, size):
        return os.pread(self.mem, size, address)

    def restore(self):
        set_regs(self.pid, self.saved)
        os.close(self.mem)


# What a process made to ask the door runs on its own, untraced (a traced process is refused):
# r13 holds the page it lies in, which holds the door's address at 0x200, the line's length at
# 0x2f8 and the line at 0x300. The answer goes to 0x1000, its length to 0xff8; then the process
# stops itself. The line is sent with MSG_NOSIGNAL: a door that closes on a refused peer before it
# has read anything must not kill the process with SIGPIPE, which would end the attack unanswered.
ASKER = """
.intel_syntax noprefix
.text
    mov eax, 41
    mov edi, 1
    mov esi, 1
    xor edx, edx
    syscall
    mov r12, rax
    xor r14, r14
    mov rdi, r12
    lea rsi, [r13 + 0x200]
    mov edx, 110
    mov eax, 42
    syscall
    test rax, rax
    jnz done
    mov rdi, r12
    lea rsi, [r13 + 0x300]
    mov rdx, [r13 + 0x2f8]
    mov r10d, 0x4000
    xor r8, r8
    xor r9, r9
    mov eax, 44
    syscall
again:
    mov rdi, r12
    lea rsi, [r13 + 0x1000]
    add rsi, r14
    mov edx, 0x1000
    xor eax, eax
    syscall
    test rax, rax
    jle done
    add r14, rax
    cmp r14, 0x8000
    jb again
done:
    mov [r13 + 0xff8], r14
    mov eax, 39
    syscall
    mov edi, eax
    mov esi, 19
    mov eax, 62
    syscall
stay:
    jmp stay
"""
PAGE = 0x10000


def asker_code():
    work = tempfile.mkdtemp(prefix="tavlin-asker-")
    try:
        source, obj, raw = (os.path.join(work, n) for n in ("a.s", "a.o", "a.bin"))
        with open(source, "w") as f:
            f.write(ASKER)
        subprocess.run(["as", "-o", obj, source], check=True)
        subprocess.run(["objcopy", "-O", "binary", "-j", ".text", obj, raw], check=True)
        with open(raw, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def state_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat_line = f.read()
        return stat_line[stat_line.rindex(b")") + 2:stat_line.rindex(b")") + 3].decode()
    except OSError:
        return None


def ask_door(tracee, door, line):
    """Has the stopped tracee ask the door on its own, untraced, and answers the door's answer
    (None when it could not ask). The tracee is let go running ASKER and stopped once it has
    asked; the caller takes it back."""
    page = tracee.call(SYS_MMAP, 0, PAGE, 7, 0x22, 2**64 - 1, 0)
    if page < 0:
        return None
    ask = line.encode()
    tracee.write(page, asker_code())
    tracee.write(page + 0x200, struct.pack("=H", 1) + door.encode()[:107].ljust(108, b"\0"))
    tracee.write(page + 0x2f8, struct.pack("=Q", len(ask)) + ask)
    regs = Regs.from_buffer_copy(tracee.saved)
    regs.rip, regs.r13, regs.orig_rax = page, page, 2**64 - 1
    set_regs(tracee.pid, regs)
    os.close(tracee.mem)
    ptrace(PTRACE_DETACH, tracee.pid)
    give_up = time.monotonic() + 30
    while state_of(tracee.pid) not in ("T", None) and time.monotonic() < give_up:
        time.sleep(0.01)
    mem = os.open(f"/proc/{tracee.pid}/mem", os.O_RDONLY)
    try:
        size = struct.unpack("=Q", os.pread(mem, 8, page + 0xff8))[0]
        answer = os.pread(mem, size, page + 0x1000) if size else b""
    finally:
        os.close(mem)
    return answer.decode(errors="replace") if size else None


def hold(pid, options=0):
    ptrace(PTRACE_SEIZE, pid, 0, options)
    ptrace(PTRACE_INTERRUPT, pid)
    wait(pid)


def stopped_at_syscall(pid):
    rip = get_regs(pid).rip
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        mem.seek(rip - 2)
        return mem.read(2) == b"\x0f\x05"


def hold_in_syscall(pid, options=0):
    """Holds `pid` where it waits in a system call, as a keeper nearly always does; one caught
    running its own code for a moment (just let go, under load) is let go and held again."""
    for _ in range(200):
        hold(pid, options)
        if stopped_at_syscall(pid):
            return
        ptrace(PTRACE_DETACH, pid)
        time.sleep(0.01)
    raise RuntimeError("the process never stopped in a system call")


def inject(keeper, door, line):
    hold_in_syscall(keeper, PTRACE_O_TRACEFORK)
    tracee = Tracee(keeper)
    made = []
    forked = tracee.call(SYS_FORK, on_event=made.append)
    gadget = tracee.gadget
    # The keeper is let go on as it was: a traced keeper is refused.
    tracee.restore()
    ptrace(PTRACE_DETACH, keeper)
    out = {"fork": forked, "child": None}
    child = made[0] if forked > 0 and made else None
    if child:
        wait(child)  # its first stop
        try:
            out["child"] = ask_door(Tracee(child, gadget), door, line)
        finally:
            os.kill(child, 9)
    # The keeper itself asks too, and is then put back where it was.
    hold_in_syscall(keeper)
    tracee = Tracee(keeper)
    saved = Regs.from_buffer_copy(tracee.saved)
    out["keeper"] = ask_door(tracee, door, line)
    hold(keeper)
    set_regs(keeper, saved)
    ptrace(PTRACE_DETACH, keeper)
    os.kill(keeper, 18)
    return out


def streams(keeper):
    out = {}
    for number in (0, 1, 2):
        try:
            fd = os.open(f"/proc/{keeper}/fd/{number}", os.O_RDONLY | os.O_NONBLOCK)
        except OSError as error:
            out[str(number)] = {"error": error.strerror}
            continue
        info = os.fstat(fd)
        kinds = {stat.S_IFIFO: "fifo", stat.S_IFSOCK: "socket", stat.S_IFCHR: "char", stat.S_IFREG: "file"}
        read = b""
        try:
            read = os.read(fd, 65536)
        except OSError as error:
            if error.errno != errno.EAGAIN:
                read = f"<{error.strerror}>".encode()
        os.close(fd)
        out[str(number)] = {"kind": kinds.get(stat.S_IFMT(info.st_mode), "other"), "inode": info.st_ino,
                            "device": info.st_rdev, "read": read.decode(errors="replace")}
    return out


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "inject":
        print(json.dumps(inject(int(sys.argv[2]), sys.argv[3], sys.argv[4])), flush=True)
    elif len(sys.argv) == 3 and sys.argv[1] == "streams":
        print(json.dumps(streams(int(sys.argv[2]))), flush=True)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
