#!/usr/bin/env bash
# docs/api/openapi.yaml against the OpenAPI 3.0 schema (swagger-parser, from
# npm as the lock file pins it; npm ci installs exactly that). The generated
# client's run against a live service is the ctest kelbra_openapi_client.
source "$(dirname "$0")/../../../scripts/lib.sh"
install_node
cd "$KELBRA_ROOT/tests/service/openapi"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
node validate.mjs "$KELBRA_ROOT/docs/api/openapi.yaml"
