// diaglog component
