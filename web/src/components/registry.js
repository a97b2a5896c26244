// The console's own components, registered on the application by app.js.

const TarsenComponents = {};

export {TarsenComponents};
