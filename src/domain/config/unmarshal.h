// Everything a configuration reader is written with: the value readers and
// their combinators, key unmarshallers, record and union reading, rules,
// environment expansion and default construction.
#pragma once

#include "domain/config/collections.h"
#include "domain/config/env_expand.h"
#include "domain/config/keys.h"
#include "domain/config/map_state.h"
#include "domain/config/must_unmarshal.h"
#include "domain/config/path.h"
#include "domain/config/problem.h"
#include "domain/config/reader.h"
#include "domain/config/record.h"
#include "domain/config/rules.h"
#include "domain/config/scalars.h"
#include "domain/optional/optional.h"
