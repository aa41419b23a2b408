// eslint's configuration for the fleet view: the page's classic scripts,
// which share the page's globals, and node's tests, which are ES modules.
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
    files: ["*.js"],
    languageOptions: {
      sourceType: "script",
      globals: {
        ...globals.browser,
        // mqtt.min.js and model.js, loaded before fleet.js.
        mqtt: "readonly",
        tarvikFleetModel: "readonly",
        // model.js is also node's CommonJS module in the tests.
        module: "readonly",
      },
    },
  },
  {
    files: ["test/*.mjs"],
    languageOptions: {
      sourceType: "module",
      globals: globals.node,
    },
  },
  {
    // The functions that the browser test hands to page.evaluate run in
    // the page.
    files: ["test/fleet.test.mjs"],
    languageOptions: { globals: { document: "readonly" } },
  },
];
