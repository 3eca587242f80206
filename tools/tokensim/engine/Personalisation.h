#pragma once
// Personalises a fresh card as the host's application creation (create the DF, its key file, the key
// records, the data-object table and the container file) leaves it.
#include "engine/CardContext.h"

namespace tokensim {

class Personalisation {
 public:
  // False (with the reason) when the line keys cannot be derived from the settings.
  static bool Apply(CardContext& ctx, std::string& error);
};

}  // namespace tokensim
