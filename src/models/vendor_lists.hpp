#pragma once
// The vendor's language and model lists as the pages get them, each step written to the
// model log: the languages of the vendor's list with those that only its models name and the
// medical variants added, and a language's models filtered by its variant.

#include <expected>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/model_catalogue.hpp"

namespace kelvra::models {

core::Task<core::TextResult<std::vector<records::TolvaLanguage>>> fetch_tolva_languages();
// "ALL" asks for every model; "<language>-<variant>" keeps the models whose name holds the
// variant, each with the variant added to its language.
core::Task<core::TextResult<std::vector<records::TolvaModel>>> fetch_tolva_models(std::string language_iso);

}  // namespace kelvra::models
