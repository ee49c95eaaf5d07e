; Metered copies of linkonce code (inline functions, implicit instantiations) and their vtables
; get a suffix and hidden visibility, in a renamed comdat, so the linker never merges them with
; unmetered copies; typeinfo keeps its name. An explicit instantiation (weak_odr) gets a metered
; copy of its own, and the name other translation units use stays defined by an unmetered copy.
; RUN: opt -load-pass-plugin=%pass -passes=fuel-meter -S < %s | FileCheck %s

$_Z5twiceIiET_S0_ = comdat any
$_Z5twiceIlET_S0_ = comdat any
$_ZTV3BoxIiE = comdat any
$_ZTI3BoxIiE = comdat any
$_ZN3BoxIiE3getEv = comdat any

; CHECK-DAG: $_Z5twiceIiET_S0_.pelmo_metered = comdat any
; CHECK-DAG: @_ZTV3BoxIiE.pelmo_metered = linkonce_odr hidden {{.*}} ptr @_ZN3BoxIiE3getEv.pelmo_metered
; CHECK-DAG: @_ZTI3BoxIiE = linkonce_odr
@_ZTV3BoxIiE = linkonce_odr unnamed_addr constant { [3 x ptr] } { [3 x ptr] [ptr null, ptr @_ZTI3BoxIiE, ptr @_ZN3BoxIiE3getEv] }, comdat, align 8
@_ZTI3BoxIiE = linkonce_odr constant { ptr } zeroinitializer, comdat, align 8

; CHECK-DAG: define linkonce_odr hidden i32 @_Z5twiceIiET_S0_.pelmo_metered(i32 %x) comdat {
; CHECK-NOT: define {{.*}} @_Z5twiceIiET_S0_(
define linkonce_odr i32 @_Z5twiceIiET_S0_(i32 %x) comdat {
  %y = add i32 %x, %x
  ret i32 %y
}

define linkonce_odr i32 @_ZN3BoxIiE3getEv(ptr %this) comdat {
  ret i32 0
}

; CHECK-DAG: define weak_odr hidden i64 @_Z5twiceIlET_S0_.pelmo_metered(
define weak_odr i64 @_Z5twiceIlET_S0_(i64 %x) comdat {
  %y = add i64 %x, %x
  ret i64 %y
}

; Metered callers call the metered copies.
; CHECK-LABEL: define i64 @use(
; CHECK: call i32 @_Z5twiceIiET_S0_.pelmo_metered(
; CHECK: call i64 @_Z5twiceIlET_S0_.pelmo_metered(
; The unmetered copy (made last) keeps the name: no metering, no commit.
; CHECK-LABEL: define weak_odr i64 @_Z5twiceIlET_S0_(
; CHECK-NOT: pelmo_word
; CHECK-NOT: __commit_tls
; CHECK-NOT: @llvm.threadlocal.address
; CHECK: ret i64
define i64 @use(i32 %x) {
  %a = call i32 @_Z5twiceIiET_S0_(i32 %x)
  %b = sext i32 %a to i64
  %c = call i64 @_Z5twiceIlET_S0_(i64 %b)
  ret i64 %c
}
