// What the console's type check sees of each vendored library: anything
// (the libraries ship their own types, which the plain JavaScript console
// does not follow).
declare const library: any;
export = library;
