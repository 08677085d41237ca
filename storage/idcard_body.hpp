// The ID-number step of resident create and update, on a JSON body.
#pragma once
#include <nlohmann/json.hpp>

namespace velso {
using json = nlohmann::ordered_json;
}

namespace velso::idcard {

// Returns the body with `id_card` normalised (a missing or null number
// becomes ""); when the number parses, `gender` and `birth_date`
// ('YYYY-MM-DD') are replaced by the number's. A non-text `id_card` or a
// body that is not an object is returned unchanged.
json apply_id_card_to_resident_body(json body);

}  // namespace velso::idcard
