; A routine of the metering runtime that the module has only as a copy of a definition made
; elsewhere too (available_externally or linkonce: the C++ library's inline members of classes it
; instantiates in its shared copy as well) is kept out of metered code: the optimiser does not
; inline it, and its call goes to the runtime's version. Inline copies of other functions are
; inlined as usual.
; RUN: opt -load-pass-plugin=%pass -passes='default<O2>' -S < %s | FileCheck %s

%string = type { ptr, i64, [16 x i8] }

declare void @do_transform(ptr sret(%string), ptr, ptr, ptr)

; std::collate<char>::transform, as the C++ library's headers define it.
define available_externally void @_ZNKSt7__cxx117collateIcE9transformEPKcS3_(ptr sret(%string) %out, ptr %facet, ptr %lo, ptr %hi) {
  call void @do_transform(ptr sret(%string) %out, ptr %facet, ptr %lo, ptr %hi)
  ret void
}

; std::basic_streambuf<char>::sputn, as metered code instantiates it.
define linkonce_odr i64 @_ZNSt15basic_streambufIcSt11char_traitsIcEE5sputnEPKcl(ptr %buffer, ptr %text, i64 %count) {
  %vtable = load ptr, ptr %buffer
  %slot = getelementptr inbounds ptr, ptr %vtable, i64 12
  %xsputn = load ptr, ptr %slot
  %put = call i64 %xsputn(ptr %buffer, ptr %text, i64 %count)
  ret i64 %put
}

define available_externally i64 @twice(i64 %x) {
  %y = shl i64 %x, 1
  ret i64 %y
}

; CHECK-LABEL: define {{.*}}@key(
; CHECK: call void @__pelmo_rt__ZNKSt7__cxx117collateIcE9transformEPKcS3_(ptr {{.*}}sret(%string)
; CHECK-NOT: @do_transform
; CHECK: ret
define void @key(ptr sret(%string) %out, ptr %facet, ptr %lo, ptr %hi) {
  call void @_ZNKSt7__cxx117collateIcE9transformEPKcS3_(ptr sret(%string) %out, ptr %facet, ptr %lo, ptr %hi)
  ret void
}

; CHECK-LABEL: define {{.*}}@write(
; CHECK: call i64 @__pelmo_rt__ZNSt15basic_streambufIcSt11char_traitsIcEE5sputnEPKcl(ptr %buffer, ptr %text, i64 %count)
; CHECK: ret
define i64 @write(ptr %buffer, ptr %text, i64 %count) {
  %put = call i64 @_ZNSt15basic_streambufIcSt11char_traitsIcEE5sputnEPKcl(ptr %buffer, ptr %text, i64 %count)
  ret i64 %put
}

; CHECK-LABEL: define {{.*}}@doubled(
; CHECK-NOT: @twice
; CHECK: shl i64 %x, 1
; CHECK-NOT: @twice
; CHECK: ret
define i64 @doubled(i64 %x) {
  %y = call i64 @twice(i64 %x)
  ret i64 %y
}
