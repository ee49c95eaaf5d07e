// Separate identity of metered copies: suffixed hidden names for linkonce and weak_odr bodies,
// and unmetered copies under the names other translation units refer to.

#include <string>

#include "llvm/ADT/DenseMap.h"
#include "llvm/IR/Constants.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/ValueMapper.h"
#include "fuel_pass.h"

namespace pelmo::fuel_pass {

SmallPtrSet<Function*, 4> FuelPass::separate_identity(Module& module,
                                                       ArrayRef<Function*> metered) {
  // linkonce is what C++ inline functions and implicit instantiations get, weak_odr what explicit
  // instantiation definitions get. Other translation units name the latter, so an unmetered copy
  // (made below) keeps that name.
  SmallSetVector<GlobalObject*, 32> renamed;
  SmallVector<Function*, 4> explicit_instantiations;
  for (Function* function : metered) {
    if (function->hasLinkOnceLinkage()) renamed.insert(function);
    if (function->hasWeakODRLinkage()) {
      renamed.insert(function);
      explicit_instantiations.push_back(function);
    }
  }
  // Vtables of such classes point at the metered copies and would be merged with the unmetered
  // ones otherwise; typeinfo keeps its name, since type identity is shared.
  for (GlobalVariable& variable : module.globals()) {
    StringRef name = variable.getName();
    if (!variable.isDeclaration() && variable.hasLinkOnceLinkage() &&
        (name.starts_with("_ZTV") || name.starts_with("_ZTT") || name.starts_with("_ZTC"))) {
      renamed.insert(&variable);
    }
  }
  SmallVector<GlobalAlias*, 8> aliases;  // constructor and destructor aliases of renamed bodies
  for (GlobalAlias& alias : module.aliases()) {
    if ((alias.hasLinkOnceLinkage() || alias.hasWeakODRLinkage()) &&
        renamed.contains(alias.getAliaseeObject())) {
      aliases.push_back(&alias);
    }
  }

  // The unmetered copies, made before anything is metered or redirected.
  struct Original {
    Function* copy;
    Comdat* group;
    GlobalValue::VisibilityTypes visibility;
  };
  DenseMap<Function*, Original> originals;
  for (Function* function : explicit_instantiations) {
    ValueToValueMapTy map;
    Function* copy = CloneFunction(function, map);
    copy->setComdat(function->getComdat());
    originals[function] = {copy, function->getComdat(), function->getVisibility()};
  }

  // A renamed object leaves its comdat for a suffixed one; otherwise the linker could keep the
  // unmetered group and drop the metered bodies with it.
  DenseMap<Comdat*, Comdat*> moved;
  for (GlobalObject* object : renamed) {
    Comdat* group = object->getComdat();
    if (group == nullptr || moved.contains(group)) continue;
    Comdat* own = module.getOrInsertComdat((group->getName() + kMeteredSuffix).str());
    own->setSelectionKind(group->getSelectionKind());
    moved[group] = own;
  }
  SmallPtrSet<Function*, 4> copies;
  for (auto& [function, original] : originals) copies.insert(original.copy);
  for (GlobalObject& object : module.global_objects()) {
    auto* function = dyn_cast<Function>(&object);
    if (function != nullptr && copies.contains(function)) continue;
    if (auto found = moved.find(object.getComdat()); found != moved.end()) {
      object.setComdat(found->second);
    }
  }

  auto rename = [](GlobalValue& value) {
    value.setName(value.getName() + kMeteredSuffix);
    value.setVisibility(GlobalValue::HiddenVisibility);
  };
  for (GlobalObject* object : renamed) {
    auto* function = dyn_cast<Function>(object);
    auto found = function != nullptr ? originals.find(function) : originals.end();
    std::string name = object->getName().str();
    rename(*object);
    if (found != originals.end()) {
      found->second.copy->setName(name);
      found->second.copy->setVisibility(found->second.visibility);
    }
  }
  for (GlobalAlias* alias : aliases) {
    auto* target = dyn_cast<Function>(alias->getAliaseeObject());
    auto found = target != nullptr ? originals.find(target) : originals.end();
    std::string name = alias->getName().str();
    GlobalValue::VisibilityTypes visibility = alias->getVisibility();
    rename(*alias);
    if (found != originals.end()) {
      GlobalAlias* plain = GlobalAlias::create(alias->getValueType(), alias->getAddressSpace(),
                                               alias->getLinkage(), name, found->second.copy,
                                               &module);
      plain->setVisibility(visibility);
    }
  }
  return copies;
}

}  // namespace pelmo::fuel_pass
