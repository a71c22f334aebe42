#include "stack_probe.hpp"

// cdecl: stack_probe(function, args, count, out). EBP frames the probe's own
// arguments and a slot at -16 that keeps the stack pointer from before the
// pushes, so after the call that slot minus ESP is what the callee left
// behind. EBX, ESI and EDI carry marks that a well-behaved callee hands back.
asm(R"(
    .text
    .globl _stack_probe
_stack_probe:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl  $4, %esp
    movl  %esp, -16(%ebp)
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz    2f
    pushl -4(%esi,%ecx,4)
    decl  %ecx
    jmp   1b
2:  movl  8(%ebp), %eax
    movl  $0xB0B0B0B0, %ebx
    movl  $0x51515151, %esi
    movl  $0xD1D1D1D1, %edi
    call  *%eax
    movl  20(%ebp), %ecx
    movl  %eax, (%ecx)
    movl  -16(%ebp), %edx
    subl  %esp, %edx
    movl  %edx, 4(%ecx)
    xorl  %edx, %edx
    cmpl  $0xB0B0B0B0, %ebx
    jne   3f
    cmpl  $0x51515151, %esi
    jne   3f
    cmpl  $0xD1D1D1D1, %edi
    jne   3f
    incl  %edx
3:  movl  %edx, 8(%ecx)
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");
