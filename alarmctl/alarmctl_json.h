// A small, careful JSON reader for the messages alarmctl takes from others
// (the devices' retained states): one object, its members' scalar values
// kept, nested arrays and objects checked and passed over. Any fault, a
// byte too many, or nesting deeper than a few levels gives an error text;
// nothing is trusted, nothing throws.
#ifndef VELMORA_ALARMCTL_JSON_H
#define VELMORA_ALARMCTL_JSON_H

#include <map>
#include <string>

namespace velmora {
namespace alarmctl {

enum EJsonType { EJsonNull, EJsonBool, EJsonNumber, EJsonString, EJsonNested };

struct SJsonValue {
    EJsonType eType = EJsonNull;
    bool bValue = false;
    std::string strText;  // a string's value (UTF-8), a number as written
};

// The members of the object in strText (a repeated member: the last one).
// False with the reason in strError when strText is not one JSON object.
bool bReadJsonObject(const std::string& strText, std::map<std::string, SJsonValue>& mapMembers,
                     std::string& strError);

// A number member as a whole number in 0..ullMax (no sign, fraction or
// exponent); false otherwise.
bool bJsonWholeNumber(const SJsonValue& stValue, unsigned long long ullMax, unsigned long long& ullOut);

}  // namespace alarmctl
}  // namespace velmora

#endif
