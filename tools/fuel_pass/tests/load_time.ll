; The functions the module runs at load time are not metered; they bracket their work with
; __pelmo_load_begin/__pelmo_load_end, so loading leaves the counters untouched.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s

@llvm.global_ctors = appending global [1 x { i32, ptr, ptr }] [{ i32, ptr, ptr } { i32 65535, ptr @init, ptr null }]
@table = global i32 0

declare void @setup()

; CHECK-LABEL: define internal void @init(
; CHECK-NEXT: call void @__pelmo_load_begin()
; CHECK-NOT: xor i64
; CHECK-NOT: pelmo_word
; CHECK-NOT: __commit_tls
; CHECK: call void @setup()
; CHECK-NEXT: store i32 1, ptr @table
; CHECK-NEXT: call void @__pelmo_load_end()
; CHECK-NEXT: ret void
define internal void @init() {
  call void @setup()
  store i32 1, ptr @table
  ret void
}
