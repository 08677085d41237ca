// Umbrella of the platform layer.
#pragma once
#include "platform/command.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_lock.hpp"
#include "platform/netif.hpp"
