; x86-64 has no exclusive or with a 64-bit immediate: the signature constants of register updates
; come from a read-only table of the function's, as the xor's memory operand (no movabs), and a
; loop with few constants reads them before the loop. A flush keeps its immediate.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -fuel-registers-everywhere -S < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -fuel-registers-everywhere < %s | llc -O2 -relocation-model=pic | FileCheck %s --check-prefix=ASM

target triple = "x86_64-unknown-linux-gnu"

@sink = global i32 0

; CHECK: @many.pelmo_constants = private unnamed_addr constant [{{[0-9]+}} x i64] [i64 {{-?[0-9]+}}{{.*}}], section ".rodata.pelmo_constants", align 8
; CHECK: @few.pelmo_constants = private unnamed_addr constant [{{[0-9]+}} x i64]

; Six constants in one loop: each read where it is used.
; CHECK-LABEL: define void @many(
; CHECK: case0:
; CHECK: %[[K:[0-9]+]] = load i64, ptr getelementptr inbounds ([{{[0-9]+}} x i64], ptr @many.pelmo_constants
; CHECK-NEXT: xor i64 %{{[0-9a-z.]+}}, %[[K]]
; ASM-LABEL: many:
; ASM: xorq .Lmany.pelmo_constants{{[+0-9]*}}(%rip), %r
define void @many(i32 %n) {
entry:
  br label %head
head:
  %i = phi i32 [ 0, %entry ], [ %next, %latch ]
  %k = and i32 %i, 7
  switch i32 %k, label %latch [ i32 0, label %case0
                                i32 1, label %case1
                                i32 2, label %case2
                                i32 3, label %case3
                                i32 4, label %case4 ]
case0:
  store volatile i32 0, ptr @sink
  br label %latch
case1:
  store volatile i32 1, ptr @sink
  br label %latch
case2:
  store volatile i32 2, ptr @sink
  br label %latch
case3:
  store volatile i32 3, ptr @sink
  br label %latch
case4:
  store volatile i32 4, ptr @sink
  br label %latch
latch:
  %next = add i32 %i, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %head, label %done
done:
  ret void
}

; Two constants in the loop: read in its preheader.
; CHECK-LABEL: define void @few(
; CHECK: load i64, ptr getelementptr inbounds ([{{[0-9]+}} x i64], ptr @few.pelmo_constants
; CHECK: br label %head
; CHECK: head:
; CHECK-NOT: load i64, ptr getelementptr
; CHECK: ret void
; The tables, after the code: read-only ("a", not "aw").
; ASM-LABEL: few:
; ASM: .section .rodata.pelmo_constants,"a",@progbits
; ASM-NEXT: .p2align 3
; ASM-NEXT: .Lmany.pelmo_constants:
define void @few(i32 %n) {
entry:
  br label %head
head:
  %i = phi i32 [ 0, %entry ], [ %next, %latch ]
  %odd = trunc i32 %i to i1
  br i1 %odd, label %one, label %latch
one:
  store volatile i32 1, ptr @sink
  br label %latch
latch:
  %next = add i32 %i, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %head, label %done
done:
  ret void
}
