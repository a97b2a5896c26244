'use strict';
// The console's own components, registered on the application by app.js.
TarsenModules.define(['TarsenComponents'], () => {
  const TarsenComponents = {};

  return {TarsenComponents};
});
