// The farm data of the benchmarks: 5,000 plots of one village in 10 groups
// of 500, half with one planting and half with two (7,500 in all), and the
// same plots as an import file.
#pragma once
#include <string>

#include "api/db/db.hpp"

namespace velso::bench {

inline constexpr int kFarmPlots = 5000;
inline constexpr int kFarmGroups = 10;

// Makes the farm tables and fills them (committed).
void fill_farm(db::Connection& c);

// The plots' village, group, household, area and ID-card number as an
// import workbook (the first rows plots) or as comma-separated text.
std::string farm_import_workbook(int rows = kFarmPlots);
std::string farm_import_csv();

}  // namespace velso::bench
