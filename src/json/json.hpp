#pragma once
// The JSON engine: strict text reader, the two writers, records declared once
// (json/record.hpp) and the command forms (json/command.hpp).

#include "json/command.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
