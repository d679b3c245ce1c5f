// auth component
