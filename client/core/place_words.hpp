// How a building and a unit are named on screen: the word 栋 (单元) after a
// bare number or letter, never after a name that already ends in a word of
// its own ("一片区", "3号楼", "东区", "A座"). Widget-free.
#pragma once
#include <string>

namespace velso::client {

// "3" → "3栋", "甲" → "甲栋", "一片区" and "5栋" stay as they are; "" stays "".
std::string building_label(const std::string& name);
// "2" → "2单元", "2单元" and "东梯" stay as they are.
std::string unit_label(const std::string& name);

}  // namespace velso::client
