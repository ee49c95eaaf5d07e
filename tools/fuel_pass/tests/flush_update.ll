; A flush of an amount computed in registers (here what the paths into a join bring, plus the
; join's own cost) is one read-modify-write per word on x86-64: add %r, %fs:...; xor %r, %fs:...
; An empty assembly statement keeps the code generator from splitting the amount up again; a
; constant amount needs none (it becomes an immediate operand).
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter < %s | llc -O2 -relocation-model=pic | FileCheck %s --check-prefix=X86

target triple = "x86_64-unknown-linux-gnu"

declare void @ext(i32)

; CHECK-LABEL: define void @join_then_call(
; CHECK: join:
; CHECK: %[[FUEL:[0-9]+]] = call i64 asm "", "=r,0"(i64 %{{[0-9]+}})
; CHECK-NEXT: add i64 %{{[0-9]+}}, %[[FUEL]]
; CHECK-NEXT: store i64
; CHECK: %[[SIG:[0-9]+]] = call i64 asm "", "=r,0"(i64 %{{[0-9]+}})
; CHECK-NEXT: xor i64 %{{[0-9]+}}, %[[SIG]]
; CHECK-NEXT: store i64
; CHECK-NEXT: call void @ext(i32 0)
; CHECK-LABEL: define void @constant_then_call(
; CHECK-NOT: asm ""
; CHECK: call void @ext(i32 1)
; X86-LABEL: join_then_call:
; X86-NOT: %fs:
; X86: addq %r{{[a-z0-9]+}}, %fs:(%r{{[a-z0-9]+}})
; X86-NOT: %fs:
; X86: xorq %r{{[a-z0-9]+}}, %fs:8(%r{{[a-z0-9]+}})
; X86-NOT: %fs:
; X86: callq ext@PLT
define void @join_then_call(i32 %x) {
entry:
  %c = icmp sgt i32 %x, 3
  br i1 %c, label %big, label %small
big:
  %m = mul i32 %x, 7
  store volatile i32 %m, ptr @sink
  br label %join
small:
  br label %join
join:
  call void @ext(i32 0)
  ret void
}

define void @constant_then_call() {
  call void @ext(i32 1)
  ret void
}

@sink = global i32 0
