using System.Reflection;
using System.Runtime.InteropServices;
using System.Runtime.Versioning;

[assembly: AssemblyTitle("Kelbra.Net")]
[assembly: AssemblyDescription(".NET binding of the Kelbra card-encoder library (Kelbra.dll)")]
[assembly: AssemblyProduct("Kelbra")]
[assembly: AssemblyCompany("Kelbra project")]
[assembly: AssemblyCopyright("Copyright (c) 2026 The Kelbra authors, MIT licence")]
[assembly: AssemblyVersion("@PROJECT_VERSION@.0")]
[assembly: AssemblyFileVersion("@PROJECT_VERSION@.0")]
[assembly: ComVisible(false)]
// What most front-desk programs target; the binding uses nothing newer.
[assembly: TargetFramework(".NETFramework,Version=v4.0", FrameworkDisplayName = ".NET Framework 4")]
