#include "tests/graphics/GraphicsFixture.h"
