// Umbrella of the storage library.
#pragma once
