// eslint's configuration for the fleet view: the page's script and its
// model, ES modules that esbuild bundles into the one script the page loads,
// and node's tests.
// `npx eslint` in this folder, or `bash scripts/lint.sh eslint` from the top.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["node_modules/"] },
  js.configs.recommended,
  {
    rules: {
      eqeqeq: ["error", "always"],
      "no-shadow": "error",
      "no-var": "error",
      "prefer-const": "error",
      // A rest destructuring that leaves out a key names the key.
      "no-unused-vars": ["error", { caughtErrors: "all", ignoreRestSiblings: true }],
    },
  },
  {
    files: ["fleet.js", "nats-link.js"],
    languageOptions: {
      sourceType: "module",
      globals: {
        ...globals.browser,
        // mqtt.min.js, which the page loads before the script.
        mqtt: "readonly",
      },
    },
  },
  {
    // The model has no page of its own: of the browser's globals only
    // TextDecoder, which node has as well.
    files: ["model/*.js"],
    languageOptions: { sourceType: "module", globals: { TextDecoder: "readonly" } },
  },
  {
    files: ["test/*.mjs"],
    languageOptions: {
      sourceType: "module",
      globals: globals.node,
    },
  },
  {
    // The functions that the browser test and the benchmark hand to
    // page.evaluate run in the page.
    files: ["test/fleet.test.mjs", "test/nats.test.mjs", "test/benchmark.mjs"],
    languageOptions: { globals: { document: "readonly", window: "readonly" } },
  },
];
