# Stack switching for the hosted board (i386 host code).
	.text

# void krevo_call_on_stack(uintptr_t sp, void (*fn)(void*), void* arg)
	.globl krevo_call_on_stack
	.type krevo_call_on_stack, @function
krevo_call_on_stack:
	movl 4(%esp), %eax
	movl 8(%esp), %ecx
	movl 12(%esp), %edx
	movl %eax, %esp
	andl $-16, %esp
	subl $12, %esp
	pushl %edx
	xorl %ebp, %ebp
	call *%ecx
	ud2
	.size krevo_call_on_stack, .-krevo_call_on_stack

# void krevo_switch_stack(uintptr_t* save_sp, uintptr_t new_sp)
	.globl krevo_switch_stack
	.type krevo_switch_stack, @function
krevo_switch_stack:
	movl 4(%esp), %eax
	movl 8(%esp), %edx
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl %esp, (%eax)
	movl %edx, %esp
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size krevo_switch_stack, .-krevo_switch_stack

# First switch to a new stack lands here with fn and arg on the stack.
	.globl krevo_stack_trampoline
	.type krevo_stack_trampoline, @function
krevo_stack_trampoline:
	popl %ecx
	xorl %ebp, %ebp
	call *%ecx
	ud2
	.size krevo_stack_trampoline, .-krevo_stack_trampoline

	.section .note.GNU-stack,"",@progbits
