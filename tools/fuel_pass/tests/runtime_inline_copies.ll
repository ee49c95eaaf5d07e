; A routine of the metering runtime that the module has only as a copy of its external definition
; (available_externally, the C++ library's inline members of classes it instantiates itself) is
; kept out of metered code: the optimiser does not inline it, and its call goes to the metered
; version. Inline copies of other functions are inlined as usual.
; RUN: opt -load-pass-plugin=%pass -passes='default<O2>' -S < %s | FileCheck %s

%string = type { ptr, i64, [16 x i8] }

declare void @do_transform(ptr sret(%string), ptr, ptr, ptr)

; std::collate<char>::transform, as the C++ library's headers define it.
define available_externally void @_ZNKSt7__cxx117collateIcE9transformEPKcS3_(ptr sret(%string) %out, ptr %facet, ptr %lo, ptr %hi) {
  call void @do_transform(ptr sret(%string) %out, ptr %facet, ptr %lo, ptr %hi)
  ret void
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

; CHECK-LABEL: define {{.*}}@doubled(
; CHECK-NOT: @twice
; CHECK: shl i64 %x, 1
; CHECK-NOT: @twice
; CHECK: ret
define i64 @doubled(i64 %x) {
  %y = call i64 @twice(i64 %x)
  ret i64 %y
}
