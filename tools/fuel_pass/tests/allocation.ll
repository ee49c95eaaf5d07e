; Every use of the allocation interface in metered code goes to the accounted front: calls (the
; `builtin` mark dropped, the front is no language allocation) and uses as values alike.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s

declare ptr @_Znam(i64)
declare void @_ZdaPv(ptr)
declare ptr @_Znwm(i64)
declare void @_ZdlPvm(ptr, i64)
declare ptr @_ZnwmSt11align_val_t(i64, i64)
declare void @_ZdlPvmSt11align_val_t(ptr, i64, i64)
declare ptr @malloc(i64)
declare ptr @realloc(ptr, i64)
declare ptr @calloc(i64, i64)
declare void @free(ptr)
declare void @keep(ptr, ptr)

; A table of deleters, rewritten through the constant.
; CHECK: @deleters = global [1 x ptr] [ptr @__pelmo_accounted_free]
@deleters = global [1 x ptr] [ptr @free]

; CHECK-LABEL: define ptr @work(
; CHECK: call ptr @__pelmo_accounted__Znam(i64 %n){{$}}
; CHECK: call void @__pelmo_accounted__ZdaPv(
; CHECK: call ptr @__pelmo_accounted__Znwm(i64 8){{$}}
; CHECK: call void @__pelmo_accounted__ZdlPvm(
; CHECK: call ptr @__pelmo_accounted_malloc(
; CHECK: call ptr @__pelmo_accounted_realloc(
; CHECK: call void @__pelmo_accounted_free(
; CHECK: call ptr @__pelmo_accounted__ZnwmSt11align_val_t(
; CHECK: call void @__pelmo_accounted__ZdlPvmSt11align_val_t(
; CHECK: call void @keep(ptr %d, ptr @__pelmo_accounted_free)
; CHECK: call ptr @__pelmo_accounted_calloc(
define ptr @work(i64 %n) {
  %a = call ptr @_Znam(i64 %n) builtin
  call void @_ZdaPv(ptr %a) builtin
  %b = call ptr @_Znwm(i64 8) builtin
  call void @_ZdlPvm(ptr %b, i64 8) builtin
  %c = call ptr @malloc(i64 %n)
  %c2 = call ptr @realloc(ptr %c, i64 %n)
  call void @free(ptr %c2)
  %d = call ptr @_ZnwmSt11align_val_t(i64 %n, i64 64) builtin
  call void @_ZdlPvmSt11align_val_t(ptr %d, i64 %n, i64 64) builtin
  call void @keep(ptr %d, ptr @free)
  %e = call ptr @calloc(i64 %n, i64 4)
  ret ptr %e
}

; CHECK-NOT: call {{.*}} @malloc(
; CHECK-NOT: call {{.*}} @free(
; CHECK: declare hidden ptr @__pelmo_accounted_malloc(i64)
