// Three Tiger compressions in one instruction stream, for x86-64 processors
// with BMI2 and AVX2 (System V calling convention, ELF).
//
//   void tth_tiger_compress3_avx2(const uint8_t* const blocks[3],
//                                 uint64_t* const states[3], size_t count,
//                                 const uint64_t sbox[4][256]);
//
// compresses count consecutive 64-byte blocks from each blocks[i] (any
// alignment) into states[i]; count 0 does nothing.
//
// Why it is shaped this way. A round is a chain of table loads, so one
// message leaves the core waiting and three keep its four integer ALUs busy;
// the ALUs are then the limit, so every choice below saves integer operations:
// - a, b, c of the three lanes stay in nine registers for the whole call;
// - each pair of index bytes comes from one copy of c (a move, or rorx by 16,
//   32, 48) as its low and high byte: two movzx per pair, no shifts or masks
//   (the high byte form needs rax as the copy);
// - the b sum is xored in a vector register: b is not needed until the end
//   of the next round, so the longer path costs no time, while a's sum, which
//   the next round waits for, stays in rsi;
// - the key schedule runs for the three lanes at once in ymm registers (word
//   k of lane i in element i of ymm k); the rounds read the words from a
//   copy on the stack.
// The S-boxes lie one after another, so a 16-byte load at any entry of t1,
// t2 or t3 stays inside them (its upper half is ignored).

#if defined(__x86_64__) && defined(__ELF__)

        .intel_syntax noprefix
        .text

// Frame, from rsp after the prologue.
        .set X, 0               // word k of lane i at X + 32k + 8i (element 3 unused)
        .set SAVE, 256          // a, b, c of each lane at the block's start
        .set PTR, 328           // the three block pointers
        .set COUNT, 352         // blocks left
        .set STATES, 360        // the states argument
        .set FRAME, 376         // 6 pushes + FRAME keep rsp 16-byte aligned

        .set T2, 2048           // offsets of t2, t3, t4 from t1 (rbp)
        .set T3, 4096
        .set T4, 6144

// One round on one lane: c ^= x; a -= t1[c0]^t2[c2]^t3[c4]^t4[c6];
// b += t4[c1]^t3[c3]^t2[c5]^t1[c7]; b *= mul.
.macro ROUND a, b, c, lane, k, mul
        xor     \c, [rsp + X + 32 * \k + 8 * \lane]
        mov     rax, \c
        movzx   ecx, al
        movzx   edx, ah
        mov     rsi, [rbp + rcx * 8]
        vmovq   xmm12, [rbp + T4 + rdx * 8]
        rorx    rax, \c, 16
        movzx   ecx, al
        movzx   edx, ah
        xor     rsi, [rbp + T2 + rcx * 8]
        vpxor   xmm12, xmm12, [rbp + T3 + rdx * 8]
        rorx    rax, \c, 32
        movzx   ecx, al
        movzx   edx, ah
        xor     rsi, [rbp + T3 + rcx * 8]
        vpxor   xmm12, xmm12, [rbp + T2 + rdx * 8]
        rorx    rax, \c, 48
        movzx   ecx, al
        movzx   edx, ah
        xor     rsi, [rbp + T4 + rcx * 8]
        vpxor   xmm12, xmm12, [rbp + rdx * 8]
        sub     \a, rsi
        vmovq   rsi, xmm12
        add     \b, rsi
.if \mul == 5
        lea     \b, [\b + \b * 4]
.elseif \mul == 7
        imul    \b, \b, 7
.else
        lea     \b, [\b + \b * 8]
.endif
.endm

.macro ROUND3 a0, b0, c0, a1, b1, c1, a2, b2, c2, k, mul
        ROUND   \a0, \b0, \c0, 0, \k, \mul
        ROUND   \a1, \b1, \c1, 1, \k, \mul
        ROUND   \a2, \b2, \c2, 2, \k, \mul
.endm

// Eight rounds; the register roles rotate by one each round.
.macro PASS a0, b0, c0, a1, b1, c1, a2, b2, c2, mul
        ROUND3  \a0, \b0, \c0, \a1, \b1, \c1, \a2, \b2, \c2, 0, \mul
        ROUND3  \b0, \c0, \a0, \b1, \c1, \a1, \b2, \c2, \a2, 1, \mul
        ROUND3  \c0, \a0, \b0, \c1, \a1, \b1, \c2, \a2, \b2, 2, \mul
        ROUND3  \a0, \b0, \c0, \a1, \b1, \c1, \a2, \b2, \c2, 3, \mul
        ROUND3  \b0, \c0, \a0, \b1, \c1, \a1, \b2, \c2, \a2, 4, \mul
        ROUND3  \c0, \a0, \b0, \c1, \a1, \b1, \c2, \a2, \b2, 5, \mul
        ROUND3  \a0, \b0, \c0, \a1, \b1, \c1, \a2, \b2, \c2, 6, \mul
        ROUND3  \b0, \c0, \a0, \b1, \c1, \a1, \b2, \c2, \a2, 7, \mul
.endm

// The key schedule on ymm0..ymm7; ymm8 = 0xA5.. and ymm9 = 0x0123.. in every
// element, ymm10 all ones, ymm11 scratch.
.macro KEY_SCHEDULE
        vpxor   ymm11, ymm7, ymm8
        vpsubq  ymm0, ymm0, ymm11
        vpxor   ymm1, ymm1, ymm0
        vpaddq  ymm2, ymm2, ymm1
        vpxor   ymm11, ymm1, ymm10
        vpsllq  ymm11, ymm11, 19
        vpxor   ymm11, ymm11, ymm2
        vpsubq  ymm3, ymm3, ymm11
        vpxor   ymm4, ymm4, ymm3
        vpaddq  ymm5, ymm5, ymm4
        vpxor   ymm11, ymm4, ymm10
        vpsrlq  ymm11, ymm11, 23
        vpxor   ymm11, ymm11, ymm5
        vpsubq  ymm6, ymm6, ymm11
        vpxor   ymm7, ymm7, ymm6
        vpaddq  ymm0, ymm0, ymm7
        vpxor   ymm11, ymm7, ymm10
        vpsllq  ymm11, ymm11, 19
        vpxor   ymm11, ymm11, ymm0
        vpsubq  ymm1, ymm1, ymm11
        vpxor   ymm2, ymm2, ymm1
        vpaddq  ymm3, ymm3, ymm2
        vpxor   ymm11, ymm2, ymm10
        vpsrlq  ymm11, ymm11, 23
        vpxor   ymm11, ymm11, ymm3
        vpsubq  ymm4, ymm4, ymm11
        vpxor   ymm5, ymm5, ymm4
        vpaddq  ymm6, ymm6, ymm5
        vpxor   ymm11, ymm6, ymm9
        vpsubq  ymm7, ymm7, ymm11
.endm

.macro STORE_WORDS
        vmovdqu [rsp + X + 0], ymm0
        vmovdqu [rsp + X + 32], ymm1
        vmovdqu [rsp + X + 64], ymm2
        vmovdqu [rsp + X + 96], ymm3
        vmovdqu [rsp + X + 128], ymm4
        vmovdqu [rsp + X + 160], ymm5
        vmovdqu [rsp + X + 192], ymm6
        vmovdqu [rsp + X + 224], ymm7
.endm

// Words 4h..4h+3 of the three blocks at rax, rcx, rdx into w0..w3, one word
// per lane in each (element 3 a copy of lane 2).
.macro LOAD_HALF off, w0, w1, w2, w3
        vmovdqu ymm11, [rax + \off]
        vmovdqu ymm12, [rcx + \off]
        vmovdqu ymm13, [rdx + \off]
        vpunpcklqdq ymm14, ymm11, ymm12     // lane 0, 1 of words 0, 2
        vpunpckhqdq ymm15, ymm11, ymm12     // lane 0, 1 of words 1, 3
        vpunpcklqdq ymm11, ymm13, ymm13     // lane 2 of words 0, 2
        vpunpckhqdq ymm12, ymm13, ymm13     // lane 2 of words 1, 3
        vperm2i128 \w0, ymm14, ymm11, 0x20
        vperm2i128 \w2, ymm14, ymm11, 0x31
        vperm2i128 \w1, ymm15, ymm12, 0x20
        vperm2i128 \w3, ymm15, ymm12, 0x31
.endm

// Lane registers: a, b, c of lane 0 in r8, r9, r10; lane 1 in r11, r12, r13;
// lane 2 in r14, r15, rbx. rax, rcx, rdx, rsi and xmm12 are the rounds'
// scratch, rbp the S-box base.
        .globl  tth_tiger_compress3_avx2
        .hidden tth_tiger_compress3_avx2
        .type   tth_tiger_compress3_avx2, @function
        .p2align 5
tth_tiger_compress3_avx2:
        .cfi_startproc
        // IBT: the entry is where a call lands; the loops jump directly.
        endbr64
        test    rdx, rdx
        jz      .Lnothing
        push    rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset rbx, 0
        push    rbp
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset rbp, 0
        push    r12
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r12, 0
        push    r13
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r13, 0
        push    r14
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r14, 0
        push    r15
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r15, 0
        sub     rsp, FRAME
        .cfi_adjust_cfa_offset FRAME

        mov     rax, [rdi]
        mov     [rsp + PTR], rax
        mov     rax, [rdi + 8]
        mov     [rsp + PTR + 8], rax
        mov     rax, [rdi + 16]
        mov     [rsp + PTR + 16], rax
        mov     [rsp + COUNT], rdx
        mov     [rsp + STATES], rsi
        mov     rbp, rcx

        mov     rax, [rsi]
        mov     r8, [rax]
        mov     r9, [rax + 8]
        mov     r10, [rax + 16]
        mov     rax, [rsi + 8]
        mov     r11, [rax]
        mov     r12, [rax + 8]
        mov     r13, [rax + 16]
        mov     rax, [rsi + 16]
        mov     r14, [rax]
        mov     r15, [rax + 8]
        mov     rbx, [rax + 16]

        mov     rax, 0xA5A5A5A5A5A5A5A5
        vmovq   xmm8, rax
        vpbroadcastq ymm8, xmm8
        mov     rax, 0x0123456789ABCDEF
        vmovq   xmm9, rax
        vpbroadcastq ymm9, xmm9
        vpcmpeqq ymm10, ymm10, ymm10

        .p2align 4
.Lblock:
        mov     rax, [rsp + PTR]
        mov     rcx, [rsp + PTR + 8]
        mov     rdx, [rsp + PTR + 16]
        LOAD_HALF 0, ymm0, ymm1, ymm2, ymm3
        LOAD_HALF 32, ymm4, ymm5, ymm6, ymm7
        add     rax, 64
        add     rcx, 64
        add     rdx, 64
        mov     [rsp + PTR], rax
        mov     [rsp + PTR + 8], rcx
        mov     [rsp + PTR + 16], rdx
        STORE_WORDS
        mov     [rsp + SAVE + 0], r8
        mov     [rsp + SAVE + 8], r9
        mov     [rsp + SAVE + 16], r10
        mov     [rsp + SAVE + 24], r11
        mov     [rsp + SAVE + 32], r12
        mov     [rsp + SAVE + 40], r13
        mov     [rsp + SAVE + 48], r14
        mov     [rsp + SAVE + 56], r15
        mov     [rsp + SAVE + 64], rbx

        // Passes on (a, b, c), (c, a, b), (b, c, a), the key schedule
        // between them (the vector work hides in the tail of a pass).
        PASS    r8, r9, r10, r11, r12, r13, r14, r15, rbx, 5
        KEY_SCHEDULE
        STORE_WORDS
        PASS    r10, r8, r9, r13, r11, r12, rbx, r14, r15, 7
        KEY_SCHEDULE
        STORE_WORDS
        PASS    r9, r10, r8, r12, r13, r11, r15, rbx, r14, 9

        // Feed-forward: a ^= aa, b -= bb, c += cc.
        xor     r8, [rsp + SAVE + 0]
        sub     r9, [rsp + SAVE + 8]
        add     r10, [rsp + SAVE + 16]
        xor     r11, [rsp + SAVE + 24]
        sub     r12, [rsp + SAVE + 32]
        add     r13, [rsp + SAVE + 40]
        xor     r14, [rsp + SAVE + 48]
        sub     r15, [rsp + SAVE + 56]
        add     rbx, [rsp + SAVE + 64]
        sub     qword ptr [rsp + COUNT], 1
        jnz     .Lblock

        mov     rsi, [rsp + STATES]
        mov     rax, [rsi]
        mov     [rax], r8
        mov     [rax + 8], r9
        mov     [rax + 16], r10
        mov     rax, [rsi + 8]
        mov     [rax], r11
        mov     [rax + 8], r12
        mov     [rax + 16], r13
        mov     rax, [rsi + 16]
        mov     [rax], r14
        mov     [rax + 8], r15
        mov     [rax + 16], rbx

        vzeroupper
        add     rsp, FRAME
        .cfi_adjust_cfa_offset -FRAME
        pop     r15
        .cfi_adjust_cfa_offset -8
        .cfi_restore r15
        pop     r14
        .cfi_adjust_cfa_offset -8
        .cfi_restore r14
        pop     r13
        .cfi_adjust_cfa_offset -8
        .cfi_restore r13
        pop     r12
        .cfi_adjust_cfa_offset -8
        .cfi_restore r12
        pop     rbp
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbp
        pop     rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbx
.Lnothing:
        ret
        .cfi_endproc
        .size   tth_tiger_compress3_avx2, . - tth_tiger_compress3_avx2

// The kernel suits IBT (endbr64 at its entry) and shadow stacks (it returns
// where it was called from): say so whatever the flags, so that the linker
// keeps a -fcf-protection build of its user CET-enabled.
        .section .note.gnu.property, "a"
        .p2align 3
        .long   4                       // name size
        .long   16                      // descriptor size
        .long   5                       // NT_GNU_PROPERTY_TYPE_0
        .asciz  "GNU"
        .long   0xc0000002              // GNU_PROPERTY_X86_FEATURE_1_AND
        .long   4                       // its data size
        .long   3                       // IBT | SHSTK
        .p2align 3

#endif

        .section .note.GNU-stack, "", @progbits
