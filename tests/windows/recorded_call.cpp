#include "recorded_call.h"

#include <cstddef>

#if !defined(__GNUC__) || !defined(__i386__)
#error "the recorded call is written for 32-bit x86 with GCC-style assembly"
#endif

static_assert(offsetof(CallRecord, realResult) == 0);
static_assert(offsetof(CallRecord, eax) == 8);
static_assert(offsetof(CallRecord, argumentBytesPopped) == 12);
static_assert(offsetof(CallRecord, fpuStatusBefore) == 16);
static_assert(offsetof(CallRecord, fpuStatusAfter) == 18);
static_assert(offsetof(CallRecord, registersDamaged) == 20);

// Frame: ebp+8 entry, +12 words, +16 count, +20 record; ebp-4..-12 the caller's
// ebx, esi, edi; ebp-16 esp just before the call; ebp-20 the x87 status and
// ebp-18 the x87 control word before; ebp-24 the control word after.
// EBX, ESI and EDI are loaded with marks the entry must hand back unchanged.
asm(R"(
    .text
    .globl _CallRecorded
    .p2align 4
_CallRecorded:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $12, %esp
    fnstsw %ax
    movw %ax, -20(%ebp)
    fnstcw -18(%ebp)
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
1:
    testl %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    decl %ecx
    jmp 1b
2:
    movl %esp, -16(%ebp)
    movl 8(%ebp), %eax
    movl $0x0B0B0B0B, %ebx
    movl $0x51515151, %esi
    movl $0xD1D1D1D1, %edi
    cld
    call *%eax
    movl 20(%ebp), %ecx
    movl %eax, 8(%ecx)
    movl %esp, %eax
    subl -16(%ebp), %eax
    movl %eax, 12(%ecx)
    xorl %edx, %edx
    cmpl $0x0B0B0B0B, %ebx
    je 3f
    orl $1, %edx
3:
    cmpl $0x51515151, %esi
    je 4f
    orl $2, %edx
4:
    cmpl $0xD1D1D1D1, %edi
    je 5f
    orl $4, %edx
5:
    pushfl
    popl %eax
    testl $0x400, %eax
    jz 6f
    orl $8, %edx
    cld
6:
    fnstcw -24(%ebp)
    movw -24(%ebp), %ax
    cmpw -18(%ebp), %ax
    je 8f
    orl $16, %edx
    fldcw -18(%ebp)
8:
    movl %edx, 20(%ecx)
    movw -20(%ebp), %ax
    movw %ax, 16(%ecx)
    fnstsw %ax
    movw %ax, 18(%ecx)
    xorw -20(%ebp), %ax
    testw $0x3800, %ax
    jz 7f
    fstpl 0(%ecx)
7:
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
