; A module is metered once, even when the pass is given twice.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter,fuel-meter -S < %s | FileCheck %s

; CHECK-LABEL: define i32 @inc(
; CHECK: @llvm.threadlocal.address
; CHECK-NOT: @llvm.threadlocal.address
; CHECK: atomicrmw sub ptr @pelmo_word_fuel_remaining
; CHECK-NOT: atomicrmw sub
; CHECK-NOT: __commit_tls
; CHECK: ret i32
; CHECK: !{i32 7, !"pelmo.metered", i32 1}
define i32 @inc(i32 %x) {
  %y = add i32 %x, 1
  ret i32 %y
}
