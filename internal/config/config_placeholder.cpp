// config component
