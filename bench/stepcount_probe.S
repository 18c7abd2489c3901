# A program of exactly 14 instructions, one of them a repeated string instruction of 100
# iterations: bench/run.sh checks that stepcount counts it as 14 before it measures anything.
    .globl _start
    .text
_start:
    lea buffer(%rip), %rdi      # 1
    mov $100, %ecx              # 2
    xor %eax, %eax              # 3
    rep stosb                   # 4: one instruction, a hundred iterations
    mov $3, %edx                # 5
1:  dec %edx                    # 6, 8, 10
    jnz 1b                      # 7, 9, 11
    mov $60, %eax               # 12
    mov $7, %edi                # 13
    syscall                     # 14
    .bss
buffer: .skip 100
