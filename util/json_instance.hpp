// The JSON type every unit uses is instantiated once, in json_instance.cpp:
// units that see this declaration (the precompiled headers carry it) take
// its members from there instead of compiling their own copies.
#pragma once
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
