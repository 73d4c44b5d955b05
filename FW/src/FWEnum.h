// Descriptor of an enumeration: a name and, per value, a caption and a
// description. The registry of this system holds none.
#ifndef FW_FWENUM_H
#define FW_FWENUM_H

#include <string>
#include <vector>

#include "FWObject.h"
#include "FWType.h"

class FWEnum : public FWObject {
 public:
  FWEnum() { Initialize(); }
  FWEnum(const FWEnum& o) : FWObject(o) { Copy(o); }

  FWEnum* New() const override;
  FWEnum* Clone() const override;
  FWEnum* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const FWEnum* Cast(const FWObject* o) const override;
  FWEnum* Cast(FWObject* o) const override;
  void Clear() override;
  // "FWEnum" is not registered, so this always raises FWEAssertionFailed.
  const FWClass* GetClass() const override;
  void Validate(FWNotificationList& list) const override;

  FWEnum& operator=(const FWEnum& o);
  bool operator==(const FWEnum& o) const;
  void Copy(const FWEnum& o);
  void Initialize() {}

  FWString GetName() const { return Name; }
  void SetName(const FWString& value) { Name = value; }
  std::vector<std::string> GetCaptions() const { return captions; }
  void SetCaptions(const std::vector<std::string>& value) { captions = value; }
  std::vector<std::string> GetDescriptions() const { return descriptions; }
  void SetDescriptions(const std::vector<std::string>& value) { descriptions = value; }
  // Empty outside 0 <= i < number of captions.
  std::string GetCaption(int i) const;
  // Index of the first caption equal byte for byte; 0 when there is none.
  int GetIndex(const std::string& caption) const;

 private:
  FWString Name;
  std::vector<std::string> captions;
  std::vector<std::string> descriptions;
};

#endif  // FW_FWENUM_H
