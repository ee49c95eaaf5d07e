; AArch64 builds a 64-bit constant from four moves; a flush takes its folded signature constant
; from read-only data instead (adrp and one load). Other targets keep the immediate.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S -mtriple=aarch64-linux-gnu < %s | FileCheck %s
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S -mtriple=x86_64-linux-gnu < %s | FileCheck %s --check-prefix=X86

declare void @ext(i32)

; CHECK: @pelmo.constant = private unnamed_addr constant i64 {{-?[0-9]+}}, align 8
; CHECK-LABEL: define void @once(
; CHECK: %[[K:[0-9]+]] = load i64, ptr @pelmo.constant
; CHECK-NEXT: xor i64 %{{[0-9]+}}, %[[K]]
; CHECK: call void @ext(
; X86-NOT: @pelmo.constant
; X86-LABEL: define void @once(
; X86: xor i64 %{{[0-9]+}}, {{-?[0-9]+}}
; X86-NEXT: store i64
; X86-NEXT: call void @ext(
define void @once(i32 %x) {
  call void @ext(i32 %x)
  ret void
}
