/*
 * Instantiates the JSON codecs that the header declares extern for two catalogue records.
 */
#include "records/model_catalogue.hpp"

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::TolvaModel)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::ModelUpdate)
